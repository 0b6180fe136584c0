/*
 * Builds number and choice options for a CLI11 command line and words its help and error messages
 * for users. Each option gets a validator that looks at the raw text before CLI11 converts it and
 * throws PlainUsageError with a complete sentence. The value name set on the option is later read
 * back by the help formatter, which shows it only if it is readable and otherwise derives one from
 * the option's name. Parse errors are turned into one line that ends with the help command to run.
 */
#include "commandLine.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace padlinktool {

namespace {

// The parser's own names for value types, which mean nothing to a user.
bool isParserTypeName(const std::string& word)
{
    static const std::vector<std::string> internal = {"TEXT", "INT", "UINT", "FLOAT", "NUMBER", "BOOLEAN",
                                                      "CHAR", "ENUM", "VECTOR", "TUPLE", "POSITIVE", "NONNEGATIVE"};
    // A prefix test, so that names with something appended are caught too. It also rejects an
    // unrelated name such as INTERVAL, which starts with INT; help then shows the option's own
    // name.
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
    // Letters of either case, '_' and '|' pass; one digit, space, dash or bracket disqualifies the
    // whole word, which keeps range descriptions out of the help.
    for (const char c : word)
        if (!std::isupper(static_cast<unsigned char>(c)) && c != '_' && c != '|' && !std::islower(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Dashes before the first other character are dropped and later ones become underscores:
// "--line-rate" gives LINE_RATE.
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

// Changes only what stands beside an option's name and in its description; the rest of the layout
// stays CLI11's.
class PlainFormatter : public CLI::Formatter {
public:
    PlainFormatter() { column_width(32); }

    std::string make_option_opts(const CLI::Option* option) const override
    {
        // A text set explicitly on the option takes precedence over any derived value name.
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
        // Only positionals are marked; a required option with dashes gets no note here.
        if (!option->nonpositional() && option->get_required())
            description += " (required)";
        return description;
    }
};

std::string numberText(double value)
{
    char text[32];
    // Whole numbers are printed in full because %g keeps six significant digits: 1234567 would
    // read 1.23457e+06. Below 1e15 they fit easily into the buffer. Fractions such as 0.05 go
    // through %g, which adds no trailing zeros.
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
    // The lambda copies the name and the rule, since it runs during parsing, when the caller's
    // references may be gone. An empty result means accepted; a refusal is thrown, so the sentence
    // reaches the user without CLI11's own wording around it.
    return CLI::Validator(
        [option, rule](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // The conversion must use up the whole text: "20ms" stops at the m and is refused.
            // "1e400" overflows to infinity and "nan" parses, so both need the isfinite test.
            const bool number = !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
            if (!number || value < rule.min || value > rule.max || (rule.whole && std::floor(value) != value))
                throw PlainUsageError(numberRuleText(option, rule) + ", not '" + text + "'");
            return "";
        },
        "");
}

// `value` must hold its default before this call, because capture_default_str() reads it now for
// the help. It is bound by reference and has to outlive the parsing.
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
    // With the meaning "a whole number" and limits 1 and 60, this reads "--count must be a whole
    // number between 1 and 60". numberCheck() appends what was given instead.
    return option + " must be " + rule.meaning + " between " + numberText(rule.min) + " and " + numberText(rule.max);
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
        // The same choices in two forms: "hex|text" as the value name in help, "hex, text" for the
        // error sentence. A choice with a digit or dash makes the joined name unreadable to
        // isReadableValueName(), and help falls back to the option's name.
        listed += (listed.empty() ? "" : "|") + choice;
        spoken += (spoken.empty() ? "" : ", ") + choice;
    }
    const CLI::Validator oneOf(
        [name, choices, spoken](std::string& text) -> std::string {
            // The match is exact, so "HEX" is refused where "hex" is offered.
            for (const std::string& choice : choices)
                if (text == choice)
                    return "";
            throw PlainUsageError(name + " must be one of " + spoken + ", not '" + text + "'");
        },
        "");
    return command.add_option(name, value, help)->type_name(listed)->check(oneOf)->capture_default_str();
}

std::string usageErrorText(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv)
{
    std::string help = "padlink --help";
    if (argc > 1) {
        // The filter that accepts everything lists all registered subcommands; without it CLI11
        // returns just those it parsed, which a failed parse may not have reached. Only argv[1] is
        // compared, so a subcommand behind a global option leaves the general help command.
        for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
            if (command->get_name() == argv[1])
                help = "padlink " + command->get_name() + " --help";
    }
    // "--seconds: 1 required SECONDS missing" in words
    static const std::regex missingValue("(\\S+): 1 required (\\S+) missing");
    // Only the message for a single missing value is reworded, to "--seconds needs a value";
    // others pass through unchanged.
    const std::string message = std::regex_replace(error.what(), missingValue, "$1 needs a value");
    return message + "; run '" + help + "'";
}

} // namespace padlinktool
