#pragma once

#include <QtGlobal>

#include <gtest/gtest.h>

#include "app/logging.h"
#include "support/sandbox.h"

// The set-up most tests share: a sandbox root of their own, made the process's path root, and a message
// handler in place for the test's length: the controller's own by default, so that log lines reach the
// root's command log. The handler that was in place before comes back at the end.
class SandboxFixture : public ::testing::Test
{
protected:
    enum class Stubs { With, Without };

    // handler nullptr: the message handler is left as it is.
    explicit SandboxFixture(Stubs stubs = Stubs::With, QtMessageHandler handler = MessageHandler);

    void SetUp() override;
    void TearDown() override;

    Sandbox sandbox;

private:
    QtMessageHandler m_handler;
    QtMessageHandler m_previous = nullptr;
};
