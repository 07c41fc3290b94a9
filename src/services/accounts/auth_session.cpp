#include "services/accounts/auth_session.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace kavo::accounts {
namespace {

struct AuthSessionSlot {
  std::shared_mutex lock;
  std::optional<http::Client> client;
};

AuthSessionSlot& slot() {
  static AuthSessionSlot session;
  return session;
}

// Swaps the kept client under the lock; the one it replaces is released after the lock, as
// releasing closes its connections.
void replace(std::optional<http::Client> client) {
  {
    std::unique_lock guard(slot().lock);
    std::swap(slot().client, client);
  }
  client.reset();
}

}  // namespace

void keep_auth_session(http::Client client) {
  replace(std::move(client));
}

bool has_auth_session() {
  std::shared_lock guard(slot().lock);
  return slot().client.has_value();
}

void forget_auth_session() {
  replace(std::nullopt);
}

}  // namespace kavo::accounts
