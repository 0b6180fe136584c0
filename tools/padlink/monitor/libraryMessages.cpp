// SPDX-License-Identifier: MIT
#include "monitor/libraryMessages.h"

#include <utility>

#include "common/printable.h"

namespace padlinktool {

LibraryMessages::LibraryMessages(std::function<void()> giveBack) : giveBack_(std::move(giveBack))
{
    // Each message comes whole, with its line end; one that an event carries
    // comes with its event instead.
    setLinkMessages([this](LinkMessageLevel level, const std::string& text) {
        if (level >= LinkMessageLevel::warning)
            add(LibraryReport{std::nullopt, text});
    });
    setLinkEventMessagesOnlyInEvents(true);
    registerLinkEventCallback([this](const LinkEvent& event) { add(LibraryReport{event, ""}); });
}

LibraryMessages::~LibraryMessages()
{
    unregisterLinkEventCallback();
    setLinkEventMessagesOnlyInEvents(false);
    giveBack_();
}

void LibraryMessages::add(LibraryReport report)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
}

std::vector<LibraryReport> LibraryMessages::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(reports_, {});
}

namespace {

// Text from the system as the library shows it in its own messages, so that
// monitor's words name a node as the library's would: escaped as padlink
// escapes, but with a backslash left single (udev writes a space in a
// by-id name as "\x20").
std::string shownAsTheLibraryShowsIt(const std::string& text)
{
    const std::string escaped = printable(text);
    std::string shown;
    for (size_t at = 0; at < escaped.size(); ++at) {
        shown += escaped[at];
        if (escaped[at] == '\\' && at + 1 < escaped.size() && escaped[at + 1] == '\\')
            ++at;
    }
    return shown;
}

} // namespace

std::optional<std::string> deviceChoiceInMonitorWords(const LinkEvent& event)
{
    const std::string path = shownAsTheLibraryShowsIt(event.path);
    if (event.kind == LinkEventKind::waiting && event.reason == LinkWaitReason::anotherDevice)
        return path + " is now " + event.found + ", not the device monitor had (" + event.device +
               "): monitor leaves it alone and waits for its own; to take the new one, start monitor again";
    if (event.kind == LinkEventKind::waiting && event.reason == LinkWaitReason::sessionTerminal)
        return path + " is now the controlling terminal of session " + std::to_string(event.session) + " (" +
               shownAsTheLibraryShowsIt(event.sessionCommand) + "): monitor does not take a terminal in use, and waits for its device";
    if (event.kind == LinkEventKind::opened && !event.insteadOf.empty())
        return "the device (" + event.device + ") came back as " + path + ": monitor goes on there";
    return std::nullopt;
}

} // namespace padlinktool
