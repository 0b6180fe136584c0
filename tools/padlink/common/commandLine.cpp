// SPDX-License-Identifier: MIT
#include "common/commandLine.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "common/printable.h"

namespace padlinktool {

namespace {

// The parser's own names for value types, which mean nothing to a user.
bool isParserTypeName(const std::string& word)
{
    static const std::vector<std::string> internal = {"TEXT", "INT", "UINT", "FLOAT", "NUMBER", "BOOLEAN",
                                                      "CHAR", "ENUM", "VECTOR", "TUPLE", "POSITIVE", "NONNEGATIVE"};
    for (const std::string& name : internal)
        if (word.rfind(name, 0) == 0)
            return true;
    return word.empty();
}

// A value name a user can read: one word of capitals ("DIR") or a list of
// choices ("hex|text|frames").
bool isReadableValueName(const std::string& word)
{
    if (word.empty() || isParserTypeName(word))
        return false;
    for (const char c : word)
        if (!std::isupper(static_cast<unsigned char>(c)) && c != '_' && c != '|' && !std::islower(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string upperCaseName(const CLI::Option* option)
{
    std::string name = option->get_single_name();
    std::string value;
    for (const char c : name)
        if (c != '-' || !value.empty())
            value += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return value;
}

// The type name plus any validator descriptions, "TEXT:DIR"; the last
// readable part wins, else the option's own name in capitals.
std::string valueNameOf(const CLI::Option* option)
{
    std::string chosen;
    std::stringstream parts(option->get_type_name());
    for (std::string part; std::getline(parts, part, ':');)
        if (isReadableValueName(part))
            chosen = part;
    return chosen.empty() ? upperCaseName(option) : chosen;
}

// Help fits a terminal of 80 columns, or of COLUMNS when that is set and
// narrower (the man page asks for the room its indent leaves).
size_t helpWidth()
{
    const char* columns = std::getenv("COLUMNS");
    const long wanted = columns != nullptr ? std::strtol(columns, nullptr, 10) : 0;
    return wanted >= 60 && wanted < 80 ? static_cast<size_t>(wanted) : 80;
}

// `text` with its lines broken between words to at most `width` columns
// (a word longer than that stands alone); its own line breaks stay.
std::string wrapText(const std::string& text, size_t width)
{
    std::string wrapped;
    std::istringstream lines(text);
    bool firstLine = true;
    for (std::string line; std::getline(lines, line); firstLine = false) {
        if (!firstLine)
            wrapped += '\n';
        std::istringstream words(line);
        size_t column = 0;
        for (std::string word; words >> word;) {
            if (column > 0 && column + 1 + word.size() > width) {
                wrapped += '\n';
                column = 0;
            } else if (column > 0) {
                wrapped += ' ';
                ++column;
            }
            wrapped += word;
            column += word.size();
        }
    }
    return wrapped;
}

// padlink's help in one layout whatever the parser's release: CLI11 2.6
// aligns long option names in a column of their own ("-h,     --help") and
// names its sections in capitals, and the bash completion and the man page
// read this text. So the formatter writes every line itself, from the
// parser's accessors, which do not change:
//   DESCRIPTION
//   Usage: NAME [OPTIONS] POSITIONALS [SUBCOMMAND]
//
//   Positionals: / Options: / Subcommands:
//     NAMES VALUE               DESCRIPTION
class PlainFormatter : public CLI::Formatter {
public:
    PlainFormatter() { column_width(32); }

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override
    {
        if (mode == CLI::AppFormatMode::Sub) // one subcommand inside --help-all: the parser's own
            return CLI::Formatter::make_help(app, std::move(name), mode);
        const auto positionals = app->get_options([](const CLI::Option* option) {
            return !option->get_group().empty() && !option->nonpositional();
        });
        const auto options = app->get_options([](const CLI::Option* option) {
            return !option->get_group().empty() && option->nonpositional();
        });
        const auto commands = app->get_subcommands([](const CLI::App* command) {
            return !command->get_name().empty() && !command->get_group().empty() && !command->get_disabled();
        });
        std::string text = wrapText(app->get_description(), helpWidth()) + "\n" + usageLine(app, name, positionals, !options.empty());
        text += section("Positionals", positionals, [this](const CLI::Option* option) {
            return row(option->get_name(true, false) + make_option_opts(option), make_option_desc(option));
        });
        text += section("Options", options, [this](const CLI::Option* option) {
            return row(option->get_name(false, true) + make_option_opts(option), make_option_desc(option));
        });
        text += section("Subcommands", commands,
                        [this](const CLI::App* command) { return row(command->get_name(), command->get_description()); });
        return text + "\n" + app->get_footer() + (app->get_footer().empty() ? "" : "\n");
    }

    std::string make_option_opts(const CLI::Option* option) const override
    {
        if (!option->get_option_text().empty())
            return " " + option->get_option_text();
        if (option->get_type_size() == 0 || option->get_type_name().empty() || !option->nonpositional())
            return ""; // a flag, or a positional already shown by its name
        return " " + valueNameOf(option);
    }

    std::string make_option_desc(const CLI::Option* option) const override
    {
        std::string description = option->get_description();
        if (!option->get_default_str().empty())
            description += " (default: " + option->get_default_str() + ")";
        for (const CLI::Option* other : option->get_excludes())
            description += " (not with " + other->get_name() + ")";
        if (!option->nonpositional() && option->get_required())
            description += " (required)";
        return description;
    }

private:
    static std::string usageLine(const CLI::App* app, const std::string& name,
                                 const std::vector<const CLI::Option*>& positionals, bool hasOptions)
    {
        std::string line = "Usage: " + name + (hasOptions ? " [OPTIONS]" : "");
        for (const CLI::Option* positional : positionals) {
            const std::string word = positional->get_name(true, false);
            line += positional->get_required() ? " " + word : " [" + word + "]";
        }
        if (!app->get_subcommands([](const CLI::App* command) { return !command->get_name().empty(); }).empty())
            line += app->get_require_subcommand_min() > 0 ? " SUBCOMMAND" : " [SUBCOMMAND]";
        return line + "\n";
    }

    // "  LEFT" in the first column, the description beside it (or on the
    // next line when LEFT fills the column), wrapped to fit 80 columns,
    // continued lines indented alike.
    std::string row(const std::string& left, const std::string& description) const
    {
        std::string line = "  " + left;
        const std::string indent(column_width_, ' ');
        if (!description.empty())
            line += line.size() < column_width_ ? std::string(column_width_ - line.size(), ' ') : "\n" + indent;
        const std::string wrapped = wrapText(description, helpWidth() - column_width_);
        for (const char c : wrapped)
            line += c == '\n' ? "\n" + indent : std::string(1, c);
        return line + "\n";
    }

    template <typename Entry, typename Row>
    static std::string section(const std::string& title, const std::vector<Entry*>& entries, Row rowOf)
    {
        if (entries.empty())
            return "";
        std::string text = "\n" + title + ":\n";
        for (Entry* entry : entries)
            text += rowOf(entry);
        return text;
    }
};

std::string numberText(double value)
{
    char text[32];
    if (std::floor(value) == value && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Checks the text itself, before the parser converts it, so that "abc" and
// "1e400" get the same plain message as a number out of range.
CLI::Validator numberCheck(const std::string& option, const NumberRule& rule)
{
    return CLI::Validator(
        [option, rule](std::string& text) -> std::string {
            // Decimal only: strtod would also read "0x1" as 1 and "infinity".
            const bool decimal = text.find_first_not_of("0123456789.eE+-") == std::string::npos;
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            const bool number =
                decimal && !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
            const bool zero = number && value == 0 && rule.zeroMeans != nullptr;
            if (!zero && (!number || value < rule.min || value > rule.max || (rule.whole && std::floor(value) != value)))
                throw PlainUsageError(numberRuleText(option, rule) + ", not '" + text + "'");
            return "";
        },
        "");
}

template <typename T>
CLI::Option* addNumber(CLI::App& command, const std::string& name, T& value, const NumberRule& rule,
                       const std::string& help)
{
    return command.add_option(name, value, help)
        ->type_name(rule.valueName)
        ->check(numberCheck(name, rule))
        ->capture_default_str();
}

} // namespace

std::shared_ptr<CLI::Formatter> plainHelpFormatter()
{
    return std::make_shared<PlainFormatter>();
}

std::string numberRuleText(const std::string& option, const NumberRule& rule)
{
    const std::string zero = rule.zeroMeans == nullptr ? "" : "0 (" + std::string(rule.zeroMeans) + ") or ";
    return option + " must be " + zero + rule.meaning + " between " + numberText(rule.min) + " and " +
           numberText(rule.max);
}

CLI::Option* addNumberOption(CLI::App& command, const std::string& name, double& value, const NumberRule& rule,
                             const std::string& help)
{
    return addNumber(command, name, value, rule, help);
}

CLI::Option* addNumberOption(CLI::App& command, const std::string& name, int& value, const NumberRule& rule,
                             const std::string& help)
{
    return addNumber(command, name, value, rule, help);
}

CLI::Option* addNumberOption(CLI::App& command, const std::string& name, size_t& value, const NumberRule& rule,
                             const std::string& help)
{
    return addNumber(command, name, value, rule, help);
}

CLI::Option* addChoiceOption(CLI::App& command, const std::string& name, std::string& value,
                             const std::vector<std::string>& choices, const std::string& help)
{
    std::string listed, spoken;
    for (const std::string& choice : choices) {
        listed += (listed.empty() ? "" : "|") + choice;
        spoken += (spoken.empty() ? "" : ", ") + choice;
    }
    const CLI::Validator oneOf(
        [name, choices, spoken](std::string& text) -> std::string {
            for (const std::string& choice : choices)
                if (text == choice)
                    return "";
            throw PlainUsageError(name + " must be one of " + spoken + ", not '" + text + "'");
        },
        "");
    return command.add_option(name, value, help)->type_name(listed)->check(oneOf)->capture_default_str();
}

std::vector<std::string> withTimestampsForm(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--")
            break;
        const bool formFollows = i + 1 < args.size() && (args[i + 1] == "time" || args[i + 1] == "elapsed" ||
                                                         args[i + 1] == "delta");
        if (args[i] == "--timestamps" && !formFollows)
            args[i] = "--timestamps=time";
    }
    return args;
}

std::string usageErrorText(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv)
{
    std::string help = "padlink --help";
    const CLI::App* named = nullptr;
    if (argc > 1) {
        for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
            if (command->get_name() == argv[1]) {
                help = "padlink " + command->get_name() + " --help";
                named = command;
            }
    }
    // The parser checks what is required before it names what it did not
    // know: `monitor --foo` would only say "DEVICE is required".
    const std::vector<std::string> unknown = named != nullptr ? named->remaining() : std::vector<std::string>{};
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !unknown.empty()) {
        const std::string& word = unknown.front();
        const bool ofPadlink = word == "--version" || word == "-V";
        return printable("unknown option " + word) + (ofPadlink ? " (padlink --version prints the version)" : "") +
               "; run '" + help + "'";
    }
    // "--seconds: 1 required SECONDS missing" in words
    static const std::regex missingValue("(\\S+): 1 required (\\S+) missing");
    // The parser quotes what was typed, which may hold anything.
    const std::string message = printable(std::regex_replace(error.what(), missingValue, "$1 needs a value"));
    return message + "; run '" + help + "'";
}

} // namespace padlinktool
