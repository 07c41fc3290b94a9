#pragma once

// What crosses the page boundary besides the reply: the answer to a call, and the sink that
// events go to. The window shell and the headless runner each provide a sink; the services
// that report progress take one.

#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace kavo::bridge {

// An answer to the page: one JSON value, or a plain English failure text.
using Answer = Result<Json>;

// Where events go. Emitting posts the event and returns at once; it never waits for the
// window's thread, so a task that holds a lock cannot deadlock against an inline command.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, Json payload) = 0;
};

}  // namespace kavo::bridge
