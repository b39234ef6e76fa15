#include "platform/mculink.h"

#include <QFile>

#include <sys/stat.h>

namespace McuLink {

FileStamp stampOf(const QString& path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return { true, qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, quint64(info.st_ino) };
}

void RewriteJudge::rewritten(qint64 atMs)
{
    // A pause longer than the poll cycle's gaps starts the count again.
    if (!m_rewrites.empty() && atMs - m_rewrites.back() > kAliveGapMs)
        m_rewrites.clear();
    m_rewrites.push_back(atMs);
    // The oldest goes once the rest alone satisfy the rule: a long run keeps only what the rule needs.
    while (m_rewrites.size() > size_t(kAliveRewrites) && m_rewrites.back() - m_rewrites[1] >= kAliveSpreadMs)
        m_rewrites.erase(m_rewrites.begin());
}

bool RewriteJudge::alive(qint64 nowMs) const
{
    return m_rewrites.size() >= size_t(kAliveRewrites) && m_rewrites.back() - m_rewrites.front() >= kAliveSpreadMs
        && nowMs - m_rewrites.back() <= kAliveGapMs;
}

} // namespace McuLink
