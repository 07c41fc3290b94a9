#pragma once

// The limits and waits of the accounts code in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kavo::accounts {

struct AccountLimits {
  // Longest user name and password the sign-in accepts, in bytes of UTF-8 after trimming.
  std::size_t max_user_name_bytes = 100;
  std::size_t max_password_bytes = 256;
  // The most body bytes taken from any answer of the website (the sign-in form's answer, the
  // user page, the launcher endpoints, the token exchange, the registration). Real answers
  // are a few kilobytes; a longer body is refused while it streams.
  std::uint64_t max_answer_bytes = std::uint64_t{1} << 20;
  // The most characters of an answer's body that a failure text quotes.
  std::size_t max_quoted_body_chars = 200;
  // Longest wait for one operation on the desktop's secret store. It includes an unlock
  // prompt the player may have to answer, so it is generous.
  std::chrono::milliseconds secret_store_wait{120'000};
};

const AccountLimits& account_limits();

#ifdef KAVO_TESTING
// Test builds only: a shorter wait for the secret store.
void set_secret_store_wait_for_testing(std::chrono::milliseconds wait);
#endif

}  // namespace kavo::accounts
