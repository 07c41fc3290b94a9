#pragma once

// AUTH_INFO: the account the page declares signed in. The page hands it over with
// set_auth_info after every sign-in, token exchange or account switch; the game launch reads a
// copy. Nothing of it is saved: it starts empty at every process start.

#include <cstdint>
#include <string>

namespace kavo::accounts {

struct AuthInfo {
  std::string auth_key;  // the game client's session ticket; empty: not signed in
  std::string user_name;
  int32_t user_no = 0;  // the game client's account name in decimal; 0: not signed in
  std::string character_count;
};

// A copy of AUTH_INFO taken under one read lock, so a reader never sees half of an update.
AuthInfo auth_info();

// Replaces all four fields at once.
void set_auth_info(AuthInfo info);

// Back to the initial value: three empty texts and user number 0.
void reset_auth_info();

}  // namespace kavo::accounts
