// The sensor board's read script: what it prints for a register is taken as the register's count.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "platform/paths.h"
#include "telemetry/senseboard.h"
#include "telemetry/settings.h"

namespace {
SenseBoard* g_board = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::init();
    Fuzz::writeCatTool(
        QLatin1String(Paths::kBinDir) + QStringLiteral("HX4471_bb_read.sh"), QStringLiteral("/board.out"));
    auto* store = new settings(nullptr);
    g_board = new SenseBoard(nullptr, store);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::writeFile(
        QStringLiteral("/board.out"), QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    const unsigned int count = g_board->read_i2c(0);
    if (count > static_cast<unsigned int>(SenseBoard::kFullScale))
        __builtin_trap();
    g_board->convertVoltage(static_cast<int>(count), 1.0);
    g_board->convertTemperature(static_cast<int>(count), 0);
    return 0;
}
