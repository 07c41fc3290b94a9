/*
 * Holds the single set of accounts limits, with the struct's defaults; only test builds change its
 * secret-store wait.
 */
#include "services/accounts/account_limits.h"

namespace kavo::accounts {
namespace {

AccountLimits limits;

}  // namespace

const AccountLimits& account_limits() {
  return limits;
}

#ifdef KAVO_TESTING
void set_secret_store_wait_for_testing(std::chrono::milliseconds wait) {
  limits.secret_store_wait = wait;
}
#endif

}  // namespace kavo::accounts
