#pragma once

#include <functional>
#include <string>

#include "bridge/event_sink.h"

namespace kavo::bridge {

// The reply handle of one command call. It settles exactly once: the first call of settle()
// delivers the answer, later calls do nothing, and a handle destroyed unsettled (a task dropped
// at shutdown) rejects with "command {name} was dropped", so no promise of the page hangs.
class Reply {
 public:
  using Deliver = std::function<void(Answer)>;

  Reply(std::string command, Deliver deliver);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  ~Reply();

  void settle(Answer answer);

 private:
  std::string command_;
  Deliver deliver_;
};

}  // namespace kavo::bridge
