#include <QDir>

#include <gtest/gtest.h>

#include "platform/boardscripttable.h"

// The scripts the controller runs are the scripts the unit's package installs: a name changed on one side
// only would leave the unit running a script that is not there.
TEST(BoardScriptTable, NamesTheScriptsThePackageShips)
{
    QStringList table;
    for (const Board::Script* script : Board::kAllScripts)
        table << QLatin1String(script->name);
    table.sort();
    const QStringList packaged = QDir(QStringLiteral(HX4471_SOURCE_DIR "/packaging/board"))
                                     .entryList({ QStringLiteral("*.sh") }, QDir::Files, QDir::Name);
    EXPECT_EQ(table, packaged);
}
