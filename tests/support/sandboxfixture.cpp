#include "support/sandboxfixture.h"

SandboxFixture::SandboxFixture(Stubs stubs, QtMessageHandler handler)
    : sandbox(stubs == Stubs::With)
    , m_handler(handler)
{ }

void SandboxFixture::SetUp()
{
    sandbox.activate();
    if (m_handler != nullptr)
        m_previous = qInstallMessageHandler(m_handler);
}

void SandboxFixture::TearDown()
{
    if (m_handler != nullptr)
        qInstallMessageHandler(m_previous);
}
