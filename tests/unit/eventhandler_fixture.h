#pragma once

#include <QRegularExpression>
#include <QSignalSpy>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/eventhandler.h"
#include "app/logging.h"
#include "platform/paths.h"
#include "support/sandboxfixture.h"

// A dispatcher on a fresh sandbox root, with the message handler writing the root's command log, and one
// ordered record of what left it: board-script runs (from ROOT/calls.log), MCU commands and app replies.
// Script runs are recorded before the command that follows them, so the record shows the real order.
class EventHandlerFixture : public SandboxFixture
{
protected:
    void TearDown() override
    {
        dispatcher.reset();
        SandboxFixture::TearDown();
    }

    // The configuration file, written before the dispatcher is made.
    void writeConfig(const QByteArray& content) { sandbox.writeFile(QLatin1String(Paths::kConfigFile), content); }

    eventHandler& make()
    {
        dispatcher = std::make_unique<eventHandler>();
        QObject::connect(dispatcher.get(), &eventHandler::eventHandlerSendInternalCmd,
            [this](const QString& text, SOURCE_TYPE_t source) {
                syncCalls();
                record(source == SOURCE_MCU ? "mcu " : "debug ", text);
            });
        QObject::connect(dispatcher.get(), &eventHandler::eventHandlerSendExternalCmd, [this](const QString& text) {
            syncCalls();
            record("app ", text);
        });
        take(); // whatever the start-up ran is not the test's business
        return *dispatcher;
    }

    // Handles one event and brings the record up to date.
    void process(EVENT_TYPE_t event, SOURCE_TYPE_t source = SOURCE_MCU, void* ptr = nullptr)
    {
        dispatcher->eventHandlerProcess(event, source, ptr);
        syncCalls();
    }

    // An event whose payload has exactly the type (and width) the event carries.
    template <typename T> void report(EVENT_TYPE_t event, T value, SOURCE_TYPE_t source = SOURCE_MCU)
    {
        T payload = value;
        process(event, source, &payload);
    }

    // What left the dispatcher since the last call, and forget it.
    std::vector<std::string> take()
    {
        syncCalls();
        std::vector<std::string> out;
        out.swap(timeline);
        return out;
    }

    // Only the MCU commands of take().
    std::vector<std::string> takeMcu()
    {
        std::vector<std::string> out;
        for (const std::string& entry : take())
            if (entry.rfind("mcu ", 0) == 0)
                out.push_back(entry.substr(4));
        return out;
    }

    // Command-log lines without their time stamp: "<type>,<message>".
    QStringList logLines() const
    {
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d,"));
        QStringList lines = sandbox.commandLog();
        for (QString& line : lines)
            line.remove(stamp);
        return lines;
    }

    int logCount(const QString& text) const { return logLines().filter(text).size(); }

    QVariant state(const char* key) const { return sandbox.stateValue(QLatin1String(key)); }

    std::unique_ptr<eventHandler> dispatcher;
    std::vector<std::string> timeline;

private:
    void record(const char* prefix, const QString& text) { timeline.push_back(prefix + text.toStdString()); }

    void syncCalls()
    {
        const QStringList calls = sandbox.calls();
        for (int i = seenCalls; i < calls.size(); ++i)
            record("run ", calls.at(i));
        seenCalls = calls.size();
    }

    int seenCalls = 0;
};

using Record = std::vector<std::string>;
