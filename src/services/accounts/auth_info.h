#pragma once

// AUTH_INFO: the account the page declares signed in. Process-wide, behind a read/write lock;
// starts empty (not signed in) and is never stored on disk.

#include <cstdint>
#include <string>

namespace kavo::services::accounts {

struct AuthInfo {
  std::string auth_key;  // empty: not signed in; never logged
  std::string user_name;
  std::int32_t user_no = 0;  // 0: not signed in
  std::string character_count;
};

// A copy of AUTH_INFO, taken under its read lock, so the four values belong together.
AuthInfo auth_info();

// Replaces all four values under the write lock.
void store_auth_info(AuthInfo info);

}  // namespace kavo::services::accounts
