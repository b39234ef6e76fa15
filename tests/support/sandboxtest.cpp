#include "support/sandboxtest.h"

SandboxTest::SandboxTest(Stubs stubs, QtMessageHandler handler)
    : sandbox(stubs == Stubs::With)
    , m_handler(handler)
{ }

void SandboxTest::SetUp()
{
    sandbox.activate();
    if (m_handler != nullptr)
        m_previous = qInstallMessageHandler(m_handler);
}

void SandboxTest::TearDown()
{
    if (m_handler != nullptr)
        qInstallMessageHandler(m_previous);
}
