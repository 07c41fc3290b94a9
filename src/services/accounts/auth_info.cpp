#include "services/accounts/auth_info.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kavo::services::accounts {
namespace {

struct SignedIn {
  std::shared_mutex lock;
  AuthInfo info;
};

SignedIn& AUTH_INFO() {
  static SignedIn& signed_in = *new SignedIn;
  return signed_in;
}

}  // namespace

AuthInfo auth_info() {
  std::shared_lock guard(AUTH_INFO().lock);
  return AUTH_INFO().info;
}

void store_auth_info(AuthInfo info) {
  std::unique_lock guard(AUTH_INFO().lock);
  AUTH_INFO().info = std::move(info);
}

}  // namespace kavo::services::accounts
