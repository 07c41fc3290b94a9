#pragma once

// The saved sign-in of password accounts (user name and password), one entry per user number,
// in the desktop's protected store. The page keeps only a mark that an entry exists; the
// password never reaches its storage. Every call may wait on the store: run it on the
// blocking pool.

#include <optional>
#include <string_view>

#include "core/result.h"
#include "platform/secret_store.h"

namespace kavo::accounts {

using StoredCredentials = platform::StoredCredentials;

// Saves the entry of `user_no` (the page's decimal text, compared exactly), replacing any
// earlier one.
Status store_saved_credentials(std::string_view user_no, const StoredCredentials& credentials);

// The entry of `user_no`, or none when nothing is saved for it.
Result<std::optional<StoredCredentials>> read_saved_credentials(std::string_view user_no);

// Removes the entry of `user_no`; nothing saved is no failure.
Status delete_saved_credentials(std::string_view user_no);

}  // namespace kavo::accounts
