// SPDX-License-Identifier: MIT
#include "monitor/libraryMessages.h"

#include <regex>
#include <utility>


namespace padlinktool {

LibraryMessages::LibraryMessages(std::function<void()> giveBack) : giveBack_(std::move(giveBack))
{
    // Each message comes whole, with its line end.
    setLinkMessages([this](LinkMessageLevel level, const std::string& text) {
        if (level < LinkMessageLevel::warning)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    });
}

LibraryMessages::~LibraryMessages()
{
    giveBack_();
}

std::vector<std::string> LibraryMessages::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
}

std::optional<RefusedSettings> refusedSettingsIn(const std::string& line)
{
    static const std::regex report(" did not take the line settings: .*the device runs at (.+ baud), ([5-8]) data bits");
    std::smatch found;
    if (!std::regex_search(line, found, report))
        return std::nullopt;
    return RefusedSettings{found[1].str(), found[2].str()[0] - '0'};
}

bool isLossReport(const std::string& line)
{
    return line.rfind("padLink: lost ", 0) == 0;
}

std::optional<std::string> deviceChoiceInMonitorWords(const std::string& line)
{
    static const std::regex stranger(
        R"(^padLink: (.*) is now (.*), not the link's device \((.*)\); the link leaves it unopened)");
    static const std::regex inUse(R"(^padLink: (.*) is the controlling terminal of session (\d+) \((.*)\); the link)");
    static const std::regex elsewhere(R"(^padLink: the link's device \((.*)\) came back as (.*) instead of (.*); the link)");
    std::smatch found;
    if (std::regex_search(line, found, stranger))
        return found[1].str() + " is now " + found[2].str() + ", not the device monitor had (" + found[3].str() +
               "): monitor leaves it alone and waits for its own; to take the new one, start monitor again";
    if (std::regex_search(line, found, inUse))
        return found[1].str() + " is now the controlling terminal of session " + found[2].str() + " (" + found[3].str() +
               "): monitor does not take a terminal in use, and waits for its device";
    if (std::regex_search(line, found, elsewhere))
        return "the device (" + found[1].str() + ") came back as " + found[2].str() + ": monitor goes on there";
    return std::nullopt;
}

} // namespace padlinktool
