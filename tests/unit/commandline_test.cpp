// The controller's command line: only the questions about the program are answered.
#include <gtest/gtest.h>

#include <vector>

#include "app/commandline.h"

TEST(CommandLine, NoArgumentsRunTheControllerAndOnlyHelpOrVersionAreAnswered)
{
    struct Case
    {
        std::vector<const char*> arguments; // after the program's name
        std::optional<int> answer;
    };
    const Case cases[] = {
        { {}, std::nullopt },
        { { "--help" }, 0 },
        { { "--version" }, 0 },
        { { "--help", "--version" }, CommandLine::kUsageExitCode },
        { { "-h" }, CommandLine::kUsageExitCode },
        { { "--versions" }, CommandLine::kUsageExitCode },
        { { "/" }, CommandLine::kUsageExitCode },
        { { "" }, CommandLine::kUsageExitCode },
    };
    for (const Case& c : cases) {
        std::vector<char*> argv { const_cast<char*>("hx4471") };
        for (const char* argument : c.arguments)
            argv.push_back(const_cast<char*>(argument));
        argv.push_back(nullptr);
        EXPECT_EQ(CommandLine::answer(static_cast<int>(argv.size()) - 1, argv.data(), 1, "hx4471", ""), c.answer)
            << c.arguments.size();
    }
}
