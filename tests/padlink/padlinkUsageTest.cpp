// SPDX-License-Identifier: MIT
// padlink's command line as a user meets it: what it does not know is named
// first, what it cannot use is refused, and `padlink help` helps.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/padlinkTool.h"
#include "support/process.h"

using testsupport::padlink;

namespace {

// Runs the padlink tool with the arguments of one table row and holds its exit status, standard
// error and standard output against that row. The parameterised test makes no distinction between
// failures and help: the row's empty strings decide how strictly each stream is checked. A
// separate test walks the help pages and measures their lines, without using the table.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* error;  // on standard error; empty: none
    const char* output; // on standard output; empty: nothing looked for
};

// GoogleTest finds this overload through the type's namespace, so it belongs beside UsageCase;
// without it a failure would print the struct's raw bytes.
void PrintTo(const UsageCase& usage, std::ostream* out)
{
    *out << usage.name;
}

class PadlinkUsage : public ::testing::TestWithParam<UsageCase> {};

} // namespace

TEST_P(PadlinkUsage, SaysWhatIsWrongOrDoesWhatWasAsked)
{
    auto run = padlink(GetParam().args);
    EXPECT_EQ(run->wait(), GetParam().status) << run->output() << run->errors();
    // Rows must give "" and not a null pointer, from which no std::string can be built.
    const std::string error = GetParam().error;
    // An empty error demands complete silence on standard error, while a filled one need only
    // occur somewhere in it.
    if (error.empty())
        EXPECT_EQ(run->errors(), "");
    else
        EXPECT_NE(run->errors().find(error), std::string::npos) << run->errors();
    // An empty string is found at position 0 of anything, so rows that leave output empty pass
    // whatever was printed.
    EXPECT_NE(run->output().find(GetParam().output), std::string::npos) << run->output();
}

// The first string of each row becomes part of the test's name, so it must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, PadlinkUsage,
    ::testing::Values(
        UsageCase{"UnknownOptionBeforeMissingDevice", {"monitor", "--foo"}, 2,
                  "padlink: unknown option --foo; run 'padlink monitor --help'\n", ""},
        UsageCase{"VersionAfterACommand", {"monitor", "--version"}, 2,
                  "padlink: unknown option --version (padlink --version prints the version)", ""},
        UsageCase{"VersionWithMore", {"--version", "extra"}, 2, "padlink: --version takes nothing after it, not 'extra'",
                  ""},
        UsageCase{"HexNumber", {"loopback", "--seconds", "0x1"}, 2,
                  "--seconds must be a number of seconds between 0.1 and 86400, not '0x1'", ""},
        UsageCase{"PortsUnderAMissingRoot", {"ports", "--root", "/nonexistent"}, 2,
                  "padlink: --root /nonexistent: No such file or directory", ""},
        UsageCase{"RulesUnderAMissingRoot", {"udev-rule", "--list", "--root", "/nonexistent"}, 2,
                  "padlink: --root /nonexistent: No such file or directory", ""},
        UsageCase{"PseudoTerminalMultiplexer", {"monitor", "/dev/ptmx"}, 2,
                  "padlink: /dev/ptmx is the master side of a pseudo-terminal", ""},
        UsageCase{"ColourWithTheHexView", {"monitor", "/dev/null", "--colour"}, 2,
                  "padlink: warning: --colour applies to --show text only", ""},
        UsageCase{"Help", {"help"}, 0, "", "\nSubcommands:\n  ports"},
        UsageCase{"HelpOnACommand", {"help", "monitor"}, 0, "", " monitor [OPTIONS] DEVICE\n"}),
    [](const ::testing::TestParamInfo<UsageCase>& param) { return std::string(param.param.name); });

// Every help fits a terminal of 80 columns (the man page quotes them too).
TEST(PadlinkHelpWidth, EveryLineFitsEightyColumns)
{
    for (const char* command : {"", "ports", "udev-rule", "monitor", "loopback", "peripheral"}) {
        std::vector<std::string> args{"--help"};
        // The command goes in front, giving {"monitor", "--help"}; the empty entry leaves
        // {"--help"} for the tool's own help.
        if (*command != '\0')
            args.insert(args.begin(), command);
        auto run = padlink(args);
        ASSERT_EQ(run->wait(), 0) << command;
        std::istringstream lines(run->output());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Usage: ", 0) == 0)
                continue; // names the program by the path it was run from
            // Counts bytes without the line break: exactly 80 passes, and a non-ASCII character
            // would count for more than its one column.
            EXPECT_LE(line.size(), 80u) << "padlink " << command << " --help:\n" << line;
        }
    }
}
