#pragma once

// A window stand-in for the tests: records every event a command emits, in order.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/event_sink.h"
#include "core/json.h"

namespace kavo::testing {

struct Event {
  std::string name;
  Json payload;
};

class RecordingSink : public bridge::EventSink {
 public:
  void emit(std::string_view event, Json payload) override {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (hook_ && hook_->event == event && (!hook_->matches || hook_->matches(payload)))
        action = std::exchange(hook_, std::nullopt)->action;
      events_.push_back({std::string(event), std::move(payload)});
      changed_.notify_all();
    }
    // On the emitting thread, as a page's handler would react to the event the moment it
    // arrives.
    if (action) action();
  }

  // Runs `action` once, right after the first `event` whose payload `matches` (any when
  // empty) was recorded.
  void on_event(std::string event, std::function<void()> action,
                std::function<bool(const Json&)> matches = {}) {
    std::lock_guard lock(mutex_);
    hook_ = Hook{std::move(event), std::move(matches), std::move(action)};
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Json> named(std::string_view name) const {
    std::vector<Json> found;
    for (const Event& event : events())
      if (event.name == name) found.push_back(event.payload);
    return found;
  }
  // download_verifying statuses in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> found;
    for (const Json& payload : named("download_verifying"))
      found.push_back(payload["status"].get<std::string>());
    return found;
  }
  // Waits until the events so far satisfy `done`.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }
  bool wait_for(std::string_view name, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const Event& event : events_)
        if (event.name == name) return true;
      return false;
    });
  }

 private:
  struct Hook {
    std::string event;
    std::function<bool(const Json&)> matches;
    std::function<void()> action;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::optional<Hook> hook_;
};

}  // namespace kavo::testing
