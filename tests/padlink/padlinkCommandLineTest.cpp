// SPDX-License-Identifier: MIT
// padlink's command line as a user meets it: help texts in plain value names,
// errors in plain words that point at the right --help, the deprecated
// --linger, and a bash completion that offers exactly what --help lists.
// Subcommands and options are read from padlink's own --help, so every
// command, present and future, is covered.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/padlinkTool.h"
#include "support/process.h"
#include "support/pty.h"

using testsupport::padlink;
using testsupport::Process;

namespace {

// An empty command asks for the top-level help. A failed run is only noted, and the caller still
// gets whatever was printed.
std::string helpOf(const std::string& command)
{
    auto run = command.empty() ? padlink({"--help"}) : padlink({command, "--help"});
    EXPECT_EQ(run->wait(), 0) << command << run->errors();
    return run->output();
}

struct HelpEntry {
    std::vector<std::string> names; // "-v", "--verbose"
    std::string value;              // empty for a flag
};

// The entries of one section ("Options:", "Subcommands:", ...) of a help text.
std::vector<HelpEntry> entriesOf(const std::string& help, const std::string& section)
{
    std::vector<HelpEntry> entries;
    std::istringstream lines(help);
    bool inSection = false;
    for (std::string line; std::getline(lines, line);) {
        // A line that starts in the first column is a heading: it opens the wanted section or ends
        // it. Empty lines change nothing, so a section may contain them.
        if (!line.empty() && line[0] != ' ') {
            inSection = line == section;
            continue;
        }
        // An entry is indented by exactly two spaces, so its name starts at index 2. A space there
        // means a deeper indent.
        if (!inSection || line.size() < 3 || line[2] == ' ')
            continue; // a wrapped description
        // The head runs from index 2 to the next double space. In "  --linger MS  Deprecated" that
        // is found at 13, so 11 characters are taken: "--linger MS". Without a double space, find
        // gives npos and the huge count takes the rest of the line.
        const std::string head = line.substr(2, line.find("  ", 2) - 2);
        HelpEntry entry;
        std::istringstream words(head);
        std::string names;
        // The first word holds the names, the second the value; further words are dropped.
        // "-v,--verbose" must have no space after its comma, or the second name would be read as
        // the value.
        words >> names >> entry.value;
        std::istringstream split(names);
        for (std::string name; std::getline(split, name, ',');)
            entry.names.push_back(name);
        entries.push_back(entry);
    }
    return entries;
}

std::vector<std::string> subcommands()
{
    std::vector<std::string> names;
    for (const HelpEntry& entry : entriesOf(helpOf(""), "Subcommands:"))
        names.push_back(entry.names.at(0));
    return names;
}

// Collects short and long spellings alike. As a set it compares with the completions whatever the
// order of either.
std::set<std::string> optionNames(const std::string& help)
{
    std::set<std::string> names;
    for (const HelpEntry& entry : entriesOf(help, "Options:"))
        names.insert(entry.names.begin(), entry.names.end());
    return names;
}

// What bash offers for `line` (the cursor at its end), with padlink's
// completion loaded as bash-completion loads it.
std::set<std::string> completionsOf(const std::string& line)
{
    // Calls the completion function directly, with the variables bash would set. After -c the "_"
    // becomes $0, the completion file $1 and the line $2. read drops a trailing space, so an empty
    // word is added for a cursor that starts a new word: "padlink monitor " gives three words and
    // COMP_CWORD 2, while "padlink mon" gives two and COMP_CWORD 1.
    const std::string script = R"(
        source /usr/share/bash-completion/bash_completion
        source "$1"
        COMP_LINE=$2; COMP_POINT=${#2}
        read -ra COMP_WORDS <<<"$2"
        [[ $2 == *' ' ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=(); _padlink
        printf '%s\n' "${COMPREPLY[@]}")";
    Process bash({"/bin/bash", "-c", script, "_", PADLINK_COMPLETION, line}, {{}, "", false});
    EXPECT_EQ(bash.wait(), 0) << line << bash.errors();
    std::set<std::string> words;
    std::istringstream out(bash.output());
    // With nothing to offer, printf still prints one empty line. Skipping empty words makes that
    // an empty set.
    for (std::string word; std::getline(out, word);)
        if (!word.empty())
            words.insert(word);
    return words;
}

class PadlinkCompletion : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test's body from running.
        if (access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
            GTEST_SKIP() << "bash-completion is not installed (scripts/setup.sh installs it)";
    }
    const std::string program = PADLINK_TOOL;
};

} // namespace

TEST_F(PadlinkCompletion, OffersExactlyWhatEachHelpLists)
{
    const std::vector<std::string> commands = subcommands();
    // If the help were parsed into nothing, the loop below would pass without checking a thing, so
    // the test stops here instead.
    ASSERT_GE(commands.size(), 4u);
    // Before a subcommand is chosen, options and subcommands are offered together, so the expected
    // set joins both.
    std::set<std::string> top = optionNames(helpOf(""));
    top.insert(commands.begin(), commands.end());
    EXPECT_EQ(completionsOf(program + " "), top);

    for (const std::string& command : commands) {
        const std::string help = helpOf(command);
        EXPECT_EQ(completionsOf(program + " " + command + " -"), optionNames(help)) << command;
        // An option with a set of values offers exactly those.
        for (const HelpEntry& entry : entriesOf(help, "Options:")) {
            // Only a value such as "hex|text|frames" lists choices. A name such as SECONDS stands
            // for free input and is passed over.
            if (entry.value.find('|') == std::string::npos)
                continue;
            std::set<std::string> choices;
            std::istringstream split(entry.value);
            for (std::string choice; std::getline(split, choice, '|');)
                choices.insert(choice);
            // Asks after the entry's last spelling, which is the long one in "-v,--verbose".
            EXPECT_EQ(completionsOf(program + " " + command + " " + entry.names.back() + " "), choices)
                << command << " " << entry.names.back();
        }
    }
}

TEST_F(PadlinkCompletion, OffersPseudoTerminalsAsMonitorDevices)
{
    // Must stay open while bash looks, because its node under /dev/pts goes away with it.
    testsupport::Pty pty; // as `padlink peripheral` makes one
    const std::set<std::string> offered = completionsOf(program + " monitor /dev/pts/");
    // Other terminals may be open on the machine, so only this one's presence is checked, not the
    // whole set.
    EXPECT_EQ(offered.count(pty.path()), 1u) << pty.path();
    // ptmx is the node that makes new pseudo-terminals, not a device to monitor.
    EXPECT_EQ(offered.count("/dev/pts/ptmx"), 0u);
}

TEST(PadlinkHelp, ShowsValueNamesNotTheParsersTypeNames)
{
    // Matches the type names only as whole words, so a longer word that contains INT passes. The
    // last alternative catches a range printed as " in [".
    const std::regex internal(R"(\b(TEXT|INT|UINT|FLOAT|BOOLEAN|NUMBER|ENUM)\b| in \[)");
    for (const std::string& command : subcommands()) {
        const std::string help = helpOf(command);
        EXPECT_FALSE(std::regex_search(help, internal)) << help;
        // The whole value must be capitals and underscores or lower-case choices joined by "|".
        // INT would fit the first form, which is why the search above is needed too.
        for (const HelpEntry& entry : entriesOf(help, "Options:"))
            EXPECT_TRUE(entry.value.empty() || std::regex_match(entry.value, std::regex("[A-Z_]+|[a-z|]+")))
                << command << " " << entry.names.back() << " " << entry.value;
    }
}

// The test takes the subcommand from the front of args and the refused value from the back, so
// each case must keep that order. message is only the part between "padlink: " and ", not".
struct BadValue {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class PadlinkBadValue : public ::testing::TestWithParam<BadValue> {};

TEST_P(PadlinkBadValue, IsNamedInPlainWordsWithTheSubcommandsHelp)
{
    auto run = padlink(GetParam().args);
    EXPECT_EQ(run->wait(), 2);
    // For SecondsNotANumber this gives "padlink: --seconds must be a number of seconds between 0.1
    // and 86400, not 'abc'; run 'padlink loopback --help'". It is compared with all of standard
    // error, so an extra line fails too.
    const std::string expected = std::string("padlink: ") + GetParam().message + ", not '" + GetParam().args.back() +
                                 "'; run 'padlink " + GetParam().args.front() + " --help'\n";
    EXPECT_EQ(run->errors(), expected);
}

// Each value breaks one rule: 1e400 is beyond what a double can hold, 8.5 lies in range but is not
// whole, 61 is just above the limit. For --interval 0 is allowed by itself, so 0.001 falls in the
// gap between 0 and 1. A value of -1 must be read as the option's value, not as another option.
INSTANTIATE_TEST_SUITE_P(
    Cases, PadlinkBadValue,
    ::testing::Values(
        BadValue{"SecondsNotANumber", {"loopback", "--seconds", "abc"},
                 "--seconds must be a number of seconds between 0.1 and 86400"},
        BadValue{"SecondsTooMany", {"loopback", "--seconds", "1e400"},
                 "--seconds must be a number of seconds between 0.1 and 86400"},
        BadValue{"PayloadNotWhole", {"loopback", "--payload", "8.5"},
                 "--payload must be a whole number of bytes between 8 and 255"},
        BadValue{"RateTooHigh", {"loopback", "--rate", "2e7"},
                 "--rate must be a number of bytes per second between 100 and 10000000"},
        BadValue{"PeripheralRateNegative", {"peripheral", "--rate", "-1"},
                 "--rate must be a number of bytes per second between 0 and 10000000"},
        BadValue{"ReplyWaitTooLong", {"monitor", "/dev/null", "--reply-wait", "61"},
                 "--reply-wait must be a number of seconds between 0 and 60"},
        BadValue{"LingerNotWhole", {"monitor", "/dev/null", "--linger", "0.5"},
                 "--linger must be a whole number of milliseconds between 0 and 60000"},
        BadValue{"UnknownView", {"monitor", "/dev/null", "--show", "html"}, "--show must be one of hex, text, frames"},
        BadValue{"IntervalBelowItsFloor", {"loopback", "--interval", "0.001"},
                 "--interval must be 0 (only the final report) or a number of seconds between 1 and 86400"},
        BadValue{"IntervalNegative", {"loopback", "--interval", "-1"},
                 "--interval must be 0 (only the final report) or a number of seconds between 1 and 86400"}),
    [](const ::testing::TestParamInfo<BadValue>& param) { return std::string(param.param.name); });

TEST(PadlinkUsage, ErrorsPointAtTheSubcommandsOwnHelp)
{
    auto missing = padlink({"monitor"});
    EXPECT_EQ(missing->wait(), 2);
    EXPECT_EQ(missing->errors(), "padlink: DEVICE is required; run 'padlink monitor --help'\n");
    auto noValue = padlink({"loopback", "--seconds"});
    EXPECT_EQ(noValue->wait(), 2);
    EXPECT_EQ(noValue->errors(), "padlink: --seconds needs a value; run 'padlink loopback --help'\n");
    // Without a subcommand there is no help of its own to name, so the hint falls back to the
    // top-level one.
    auto none = padlink({});
    EXPECT_EQ(none->wait(), 2);
    EXPECT_NE(none->errors().find("; run 'padlink --help'\n"), std::string::npos) << none->errors();
}

TEST(PadlinkUsage, LingerInMillisecondsStillWorksAndSaysWhatReplacesIt)
{
    EXPECT_NE(helpOf("monitor").find("--linger MS"), std::string::npos);
    EXPECT_NE(helpOf("monitor").find("Deprecated: use --reply-wait SECONDS"), std::string::npos);
    testsupport::Pty pty;
    // The empty input ends at once, which lets monitor stop by itself; otherwise wait() would not
    // return.
    auto run = padlink({"monitor", pty.path(), "--linger", "50"}); // input: /dev/null
    EXPECT_EQ(run->wait(), 0) << run->errors();
    // The 50 milliseconds come back as 0.05 seconds, ready to be used with the new option. The
    // warning is all that standard error holds, and the exit status stays 0.
    EXPECT_EQ(run->errors(), "padlink: warning: --linger is deprecated; use --reply-wait 0.05 (seconds)\n");
    EXPECT_NE(run->output().find("monitor stopped"), std::string::npos);
}

TEST_F(PadlinkCompletion, OffersTheInstalledRulesNamesAfterRemove)
{
    testsupport::TempDir tree; // taken as / with --root
    std::filesystem::create_directories(tree.file("etc/udev/rules.d"));
    // Each name sits between "61-padlink-" and ".rules" in the file name, and the completion must
    // offer it bare: "pad", not "61-padlink-pad.rules".
    for (const std::string name : {"pad", "bench-2"})
        std::ofstream(tree.file("etc/udev/rules.d/61-padlink-" + name + ".rules")) << "# /dev/padlink/" << name << "\n";
    // --root comes earlier on the line, and the completion has to follow it. Exactly these two
    // names are expected, so rules installed on the machine itself must not show up.
    EXPECT_EQ(completionsOf(program + " udev-rule --root " + tree.path() + " --remove "),
              (std::set<std::string>{"pad", "bench-2"}));
    // With "b" already typed, "pad" drops out and "bench-2" remains.
    EXPECT_EQ(completionsOf(program + " udev-rule --root " + tree.path() + " --remove b"),
              (std::set<std::string>{"bench-2"}));
}
