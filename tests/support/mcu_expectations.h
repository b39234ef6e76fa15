#pragma once

#include <QByteArray>
#include <QList>

#include <algorithm>

// The bytes the controller sends the MCU, as the MCU sees them on the serial line: what the link tests and
// the system tests both hold the controller to. The mixed line ends ("\n\r" and "\r\n") are the
// controller's own, byte for byte.
namespace McuExpectations {

// Sent once at start-up, in this order, before the first poll.
inline const QList<QByteArray> kStartupMessages = {
    "BOOT:READY\n\r",
    "UPGRADE:STATE 0\r\n",
    "SONDE:OFF\r\n",
    "*IDN?\n\r",
    "LOGS?\n\r",
};

// One round of the poll cycle, in order; the cable counter is read after each of the other queries.
inline const QList<QByteArray> kPollCycle = {
    "BAT:V?\n\r",
    "COILER:VALUE?\n\r",
    "BAT:STATE?\n\r",
    "COILER:VALUE?\n\r",
    "PWR:I?\n\r",
    "COILER:VALUE?\n\r",
    "SONDE:EN?\n\r",
    "COILER:VALUE?\n\r",
    "PBR?\n\r",
    "COILER:VALUE?\n\r",
    "TEMP?\n\r",
    "COILER:VALUE?\n\r",
    "*IDN?\n\r",
    "COILER:VALUE?\n\r",
};

// The median of the gaps between successive times (ms), 0 for fewer than two. The simulator stamps a message
// when it reads it: on a loaded machine one read comes late, which lengthens one gap and shortens the next by
// as much. The median stays with the controller's own spacing.
inline double medianGapMs(const QList<double>& times)
{
    QList<double> gaps;
    for (int i = 1; i < times.size(); ++i)
        gaps << times[i] - times[i - 1];
    if (gaps.isEmpty())
        return 0;
    std::sort(gaps.begin(), gaps.end());
    const int middle = gaps.size() / 2;
    return gaps.size() % 2 ? gaps[middle] : (gaps[middle - 1] + gaps[middle]) / 2;
}

} // namespace McuExpectations
