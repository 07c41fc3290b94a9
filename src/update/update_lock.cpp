#include "update/update_lock.h"

#include <atomic>

namespace kavo::update {
namespace {

// A flag rather than a mutex: the guard may be released on another thread than the one that
// took it (a task can resume anywhere on the pool).
std::atomic<bool> g_updating{false};

}  // namespace

UpdateGuard::~UpdateGuard() {
  if (held_) g_updating.store(false);
}

Result<UpdateGuard> try_begin_update() {
  bool expected = false;
  if (!g_updating.compare_exchange_strong(expected, true))
    return fail(std::string(kUpdateInProgress));
  return UpdateGuard();
}

}  // namespace kavo::update
