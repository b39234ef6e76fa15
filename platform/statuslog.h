#pragma once

// The status log (Paths::kStatusLog): one CSV row every 30 minutes, written by the health monitor and read by
// the web page's plot. Its header, written as the first line of a new log, names the columns, and the page
// finds its columns by these names, so they never change.
namespace StatusLog {

inline constexpr char kHeader[]
    = "timestamp,battery voltage [mV],battery current [mA],internal temperature [Deg C],"
      "cm3 temperature [Deg C],coiler value,led current [mA],interstage current [mA],"
      "peribore led current [mA],sonde state,lamp value [%],encoder temperature [Deg C],peribore status";

// The first column of the header: a row's time stamp (TextRules::kLogTimeFormat).
inline constexpr char kTimeColumn[] = "timestamp";

// How many columns the header names.
constexpr int columnCount()
{
    int columns = 1;
    for (const char* c = kHeader; *c != '\0'; ++c)
        columns += *c == ',' ? 1 : 0;
    return columns;
}
inline constexpr int kColumns = columnCount();

} // namespace StatusLog
