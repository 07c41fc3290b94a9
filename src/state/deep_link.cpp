/*
 * Keeps one pending deep link in a process-wide slot and finds link arguments on the command line.
 * Setting overwrites the slot and taking empties it, both under the slot's lock, so a stored link
 * is handed out at most once. Both searches start at argv[1], skipping the program path.
 */
#include "state/deep_link.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/text.h"

namespace kavo::state {
namespace {

struct PendingDeepLink {
  std::shared_mutex lock;
  std::optional<std::string> link;
};

// Built on first call, so the setter and the taker share the one slot whichever of them runs
// first.
PendingDeepLink& pending() {
  static PendingDeepLink slot;
  return slot;
}

}  // namespace

void set_pending_deep_link(std::string link) {
  std::unique_lock guard(pending().lock);
  pending().link = std::move(link);
}

std::optional<std::string> take_pending_deep_link() {
  std::unique_lock guard(pending().lock);
  return std::exchange(pending().link, std::nullopt);
}

}  // namespace kavo::state

namespace kavo::state {

std::optional<int> deep_link_argument_index(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An argument that is not UTF-8 is no link; the search goes on past it.
    if (arg.starts_with(kDeepLinkPrefix) && !text::utf8_error(arg)) return i;
  }
  return std::nullopt;
}

bool names_deep_link_scheme(std::string_view arg) {
  if (arg.size() < kDeepLinkPrefix.size()) return false;
  for (size_t i = 0; i < kDeepLinkPrefix.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDeepLinkPrefix[i]) return false;
  }
  return true;
}

std::optional<std::string> find_deep_link_argument(int argc, const char* const* argv) {
  std::optional<int> at = deep_link_argument_index(argc, argv);
  if (!at) return std::nullopt;
  return std::string(argv[*at]);
}

}  // namespace kavo::state
