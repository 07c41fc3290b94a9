/*
 * Wraps the platform credential store for one entry per user number. Each call first refuses a
 * user number holding a NUL, and storing also refuses such a user name. The call then gets the
 * store wait from account_limits, and any failure text is prefixed with the action that failed.
 */
#include "services/accounts/saved_credentials.h"

#include <string>

#include "services/accounts/account_limits.h"

namespace kavo::accounts {
namespace {

// What the desktop's password manager shows, followed by the user name.
constexpr std::string_view kLabel = "KAVO Velmor Quellmoor Launcher: ";

// The store keeps its keys as C texts: a NUL would cut "12\0 3" down to "12" and so reach
// another account's entry.
Status refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    return fail(std::string(what) + " holds a NUL character");
  return {};
}

// Success passes through unchanged. For a failure, "the user number holds a NUL character" becomes
// "Failed to store saved credentials: the user number holds a NUL character".
Status with_prefix(Status status, std::string_view prefix) {
  if (!status) return fail(std::string(prefix) + status.error());
  return status;
}

}  // namespace

Status store_saved_credentials(std::string_view user_no, const StoredCredentials& credentials) {
  constexpr std::string_view kPrefix = "Failed to store saved credentials: ";
  if (auto checked = refuse_nul(user_no, "the user number"); !checked)
    return with_prefix(checked, kPrefix);
  if (auto checked = refuse_nul(credentials.user_name, "the user name"); !checked)
    return with_prefix(checked, kPrefix);
  // The label is kLabel followed by the user name, which is why the name is checked for a NUL as
  // well.
  std::string label = std::string(kLabel) + credentials.user_name;
  return with_prefix(
      platform::store_credentials(user_no, credentials, label, account_limits().secret_store_wait),
      kPrefix);
}

Result<std::optional<StoredCredentials>> read_saved_credentials(std::string_view user_no) {
  constexpr std::string_view kPrefix = "Failed to read saved credentials: ";
  if (auto checked = refuse_nul(user_no, "the user number"); !checked)
    return fail(std::string(kPrefix) + checked.error());
  auto read = platform::read_credentials(user_no, account_limits().secret_store_wait);
  if (!read) return fail(std::string(kPrefix) + read.error());
  // A successful read passes through as it is, including the empty optional given when nothing is
  // saved.
  return read;
}

// Only the user number is checked here, since nothing but the number reaches the store.
Status delete_saved_credentials(std::string_view user_no) {
  constexpr std::string_view kPrefix = "Failed to delete saved credentials: ";
  if (auto checked = refuse_nul(user_no, "the user number"); !checked)
    return with_prefix(checked, kPrefix);
  return with_prefix(platform::delete_credentials(user_no, account_limits().secret_store_wait),
                     kPrefix);
}

}  // namespace kavo::accounts
