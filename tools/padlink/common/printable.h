// SPDX-License-Identifier: MIT
#pragma once
// Strings that come from devices or other processes (a USB product name, a
// serial number, a process name) are chosen by whoever made them. Before
// padlink shows one on a terminal it escapes what a terminal would act on.

#include <string>
#include <string_view>
#include <vector>

namespace padlinktool {

/// `text` with control characters (C0, DEL and C1) and bytes that are not
/// UTF-8 written as \xNN and a backslash as "\\": what is left can move the
/// cursor, change colours or end a line nowhere.
std::string printable(std::string_view text);

/// "a, b, c".
std::string joined(const std::vector<std::string>& items);

} // namespace padlinktool
