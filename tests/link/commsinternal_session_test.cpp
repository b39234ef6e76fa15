// Recorded MCU sessions replayed by the MCU simulator against the link: the simulator checks what the link
// sends, the test checks what the link made of the simulator's lines.
#include <QFileInfo>
#include <QProcess>

#include "link/commsinternal_fixture.h"
#include "platform/paths.h"
#include "support/wait.h"

TEST_F(McuLink, RecordedStartupSessionReplaysCleanly)
{
    // The simulator makes its own pseudo-terminal and link in place of the fixture's.
    const QString port = sandbox.path(QLatin1String(Paths::kSerialPort));
    QProcess mcu;
    mcu.setProcessChannelMode(QProcess::MergedChannels);
    mcu.start(QStringLiteral("python3"),
        { QStringLiteral(HX4471_SOURCE_DIR "/sim/mcusim/mcu_sim.py"), QStringLiteral("--link"), port,
            QStringLiteral("--script"), QStringLiteral(HX4471_SOURCE_DIR "/sim/sessions/startup_link.session"),
            QStringLiteral("--log"), sandbox.path(QStringLiteral("/exchange.log")) });
    ASSERT_TRUE(waitUntil([&] {
        const QString target = QFileInfo(port).symLinkTarget();
        return !target.isEmpty() && target != pty.slavePath();
    }));

    startLink();
    ASSERT_TRUE(waitUntil([&] { return mcu.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(mcu.exitCode(), 0) << mcu.readAll().toStdString();

    const QList<SeenEvent> versions = ofKind(events, EVENT_McuVersion);
    ASSERT_EQ(versions.size(), 1);
    EXPECT_EQ(versions[0].text, QStringLiteral("2.0.1"));
    ASSERT_EQ(ofKind(events, EVENT_BatteryVoltage).size(), 1);
    EXPECT_EQ(ofKind(events, EVENT_BatteryVoltage)[0].number, 3962);
    ASSERT_EQ(ofKind(events, EVENT_CoilerValue).size(), 1);
    EXPECT_EQ(ofKind(events, EVENT_CoilerValue)[0].number, 12);
    EXPECT_EQ(ofKind(events, EVENT_BatteryState).size(), 1);
    EXPECT_EQ(ofKind(events, EVENT_Shutdown).size(), 1);
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kMcuLog)), QByteArray("0s:boot;0s:ctl-ready"));
}
