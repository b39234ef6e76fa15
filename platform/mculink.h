#pragma once

#include <QString>
#include <QtGlobal>

#include <vector>

// When the MCU link counts as alive, as a peer that sees only the unit's files judges it, written once for
// hx4471-status and the web page. A live link rewrites the state file several times a second (the cable
// counter alone every 300 ms); without it only the board's own timers do: the processor temperature every
// 10 s and, at every second of those, the sensor board's nine stores, one script run each, well under a
// second together on a CM3. So the link counts as alive while the rewrites go on at least this often over at
// least this long, and as silent otherwise.
namespace McuLink {

inline constexpr int kAliveRewrites = 4; // rewrites in a row, each within kAliveGapMs of the one before
inline constexpr int kAliveSpreadMs = 900; // between the first and the last of them
inline constexpr int kAliveGapMs = 500; // a longer pause starts the count again
// How long a one-off look watches the state file for rewrites: long enough for kAliveRewrites at the poll
// cycle's pace, with room for a gap.
inline constexpr int kWatchMs = 1600;
// How often a watch looks at the file's stamp.
inline constexpr int kWatchStepMs = 40;
// Longer than this without any store and the controller's own 10 s temperature timer has not run either.
inline constexpr double kControllerQuietS = 30;

// The state file's identity and modification time: a rewrite by the controller (a new file renamed into
// place) changes the inode or the time, or both.
struct FileStamp
{
    bool exists = false;
    qint64 modifiedNs = 0; // since 1970
    quint64 inode = 0;
    bool operator==(const FileStamp& other) const
    {
        return exists == other.exists && modifiedNs == other.modifiedNs && inode == other.inode;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of the file at the path; one that does not exist when it cannot be read.
FileStamp stampOf(const QString& path);

// The judge: told each rewrite seen, with the time it was seen (ms on one steady clock, in order), it tells
// whether the link is alive. Fed by a one-off watch (hx4471-status) or by a service looking now and then.
class RewriteJudge
{
public:
    // A rewrite was seen at the time.
    void rewritten(qint64 atMs);
    // Whether the rewrites seen make the link alive at the time: enough of them, steady, the last one no
    // longer ago than a gap.
    bool alive(qint64 nowMs) const;
    // Forgets every rewrite seen.
    void reset() { m_rewrites.clear(); }

private:
    std::vector<qint64> m_rewrites; // the current run of steady rewrites, its oldest dropped once not needed
};

} // namespace McuLink
