#pragma once

#include <QString>

// A fault that lasts while the controller keeps trying (a file, socket or tool it cannot have, out of
// descriptors or processes): the first failure of a spell is logged as a warning with its reason, the
// rest of the spell is quiet, and the first success after it is logged at info level. A fault met every
// second costs two lines, not one a second, and is still seen.
class FaultSpell
{
public:
    // Logs `warning` at warning level unless a spell runs already, and starts one.
    void failed(const QString& warning);
    // Ends a spell, logging `info` at info level if one ran.
    void succeeded(const QString& info);
    // Whether a spell runs.
    bool active() const { return m_active; }

private:
    bool m_active = false;
};
