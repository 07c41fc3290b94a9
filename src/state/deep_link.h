#pragma once

// PENDING_DEEP_LINK: the "kavoquellmoor://" link found on the command line, held until the page
// takes it with get_pending_deep_link.

#include <optional>
#include <string>
#include <string_view>

namespace kavo::state {

// Stores the link (start-up, before the window exists).
void set_pending_deep_link(std::string link);

// Moves the link out, leaving the slot empty: a link is handed over once.
std::optional<std::string> take_pending_deep_link();

}  // namespace kavo::state

namespace kavo::state {

inline constexpr std::string_view kDeepLinkPrefix = "kavoquellmoor://";

// The first argument after the program path that begins with "kavoquellmoor://" (exactly,
// case-sensitive) and is valid UTF-8; later arguments are not looked at.
std::optional<std::string> find_deep_link_argument(int argc, const char* const* argv);
// Where that argument stands in `argv`; none when there is no link.
std::optional<int> deep_link_argument_index(int argc, const char* const* argv);

// Whether `arg` begins with "kavoquellmoor://" in any letter case, whatever follows: every such
// argument may carry a sign-in token, also one that is not taken as the link.
bool names_deep_link_scheme(std::string_view arg);

}  // namespace kavo::state
