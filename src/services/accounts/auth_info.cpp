#include "services/accounts/auth_info.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "services/accounts/secret_text.h"

namespace kavo::accounts {
namespace {

struct AuthInfoSlot {
  std::shared_mutex lock;
  AuthInfo info;
};

AuthInfoSlot& slot() {
  static AuthInfoSlot auth;
  return auth;
}

}  // namespace

AuthInfo auth_info() {
  std::shared_lock guard(slot().lock);
  return slot().info;
}

void set_auth_info(AuthInfo info) {
  {
    std::unique_lock guard(slot().lock);
    std::swap(slot().info, info);
  }
  // `info` holds the replaced account now; its key is not needed any more.
  wipe(info.auth_key);
}

void reset_auth_info() {
  set_auth_info(AuthInfo{});
}

}  // namespace kavo::accounts
