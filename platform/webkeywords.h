#pragma once

// The web command file's keywords (Paths::kWebCommandFile): the page's service writes a keyword and perhaps
// one word after it as the file's first line, and the controller carries it out. Written once: the
// controller's dispatcher and the web service take them from here, so a keyword one side knows the other
// knows too. Upper case, matched exactly.
namespace WebKeywords {

// What a keyword takes as the line's second word.
enum class Argument {
    None, // nothing
    Switch, // kOn switches on; the controller switches off on any other word, the service sends kOff
    Text, // a word the controller takes as it is
};

struct Keyword
{
    const char* word;
    Argument argument;
};

inline constexpr Keyword kSonde { "SONDE", Argument::Switch }; // the sonde on or off
inline constexpr Keyword kLampUp { "LAMPUP", Argument::None }; // the lamp one step up
inline constexpr Keyword kLampDown { "LAMPDOWN", Argument::None }; // the lamp one step down
inline constexpr Keyword kLampOff { "LAMPOFF", Argument::None }; // the lamp off
inline constexpr Keyword kReset { "RESET", Argument::None }; // the coiler's offset back to 0
inline constexpr Keyword kLogReset { "LOGRST", Argument::None }; // the MCU's logs reset
inline constexpr Keyword kModel { "MODEL", Argument::Text }; // the unit's model name

// Every keyword, in the order the controller matches them.
inline constexpr const Keyword* kAll[] = { &kSonde, &kLampUp, &kLampDown, &kLampOff, &kReset, &kLogReset, &kModel };

inline constexpr char kOn[] = "1";
inline constexpr char kOff[] = "0";

} // namespace WebKeywords
