#pragma once

// The desktop's protected store for the saved sign-in of password accounts: one entry per
// account, keyed by the account's user number (its decimal text, compared exactly), holding the
// user name and the password. On Linux this is the Secret Service (GNOME Keyring, KWallet,
// KeePassXC) over D-Bus; nothing is ever written anywhere else.
//
// Every call may wait on D-Bus and on an unlock prompt the user answers: call it from the
// blocking pool. `wait` bounds the whole call. Failures are the cause as text (no secret in
// it), such as "no secret service is reachable: …" or "the keyring is locked: …".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::platform {

struct StoredCredentials {
  std::string user_name;
  std::string password;
};

// Saves the entry of `user_no`, replacing what was saved for it before. `label` is what the
// desktop's password manager shows.
Status store_credentials(std::string_view user_no, const StoredCredentials& credentials,
                         std::string_view label, std::chrono::milliseconds wait);

// The entry of `user_no`, or none when nothing is saved for it.
Result<std::optional<StoredCredentials>> read_credentials(std::string_view user_no,
                                                          std::chrono::milliseconds wait);

// Removes the entry of `user_no`; nothing saved is no failure.
Status delete_credentials(std::string_view user_no, std::chrono::milliseconds wait);

}  // namespace kavo::platform
