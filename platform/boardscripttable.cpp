#include "platform/boardscripttable.h"

namespace Board {

QByteArray run(QObject* owner, const Use& use, const QStringList& arguments)
{
    QStringList all = arguments;
    if (use.line != nullptr)
        all.prepend(QLatin1String(use.line));
    const QString name = QLatin1String(use.script.name);
    switch (use.script.launch) {
    case Launch::ArgumentList:
        return BoardScript::runBinProgram(owner, name, all, use.waitMs);
    case Launch::Shell:
        return BoardScript::runShellScript(owner, name, all, use.waitMs);
    }
    return {};
}

} // namespace Board
