#pragma once

// One update at a time in the whole process: the dialog updater, the silent start-up update and
// update_launcher all download beside the executable and rename over it, and two of them at
// once could leave a mix of two downloads in place of the launcher.

#include <string_view>

#include "core/result.h"

namespace kavo::update {

inline constexpr std::string_view kUpdateInProgress = "Update already in progress";

// Held while one update downloads and installs; released when destroyed.
class UpdateGuard {
 public:
  UpdateGuard(UpdateGuard&& other) noexcept : held_(other.held_) { other.held_ = false; }
  UpdateGuard& operator=(UpdateGuard&&) = delete;
  UpdateGuard(const UpdateGuard&) = delete;
  ~UpdateGuard();

 private:
  friend Result<UpdateGuard> try_begin_update();
  UpdateGuard() = default;
  bool held_ = true;
};

// Takes the process-wide update lock without waiting; fails with "Update already in progress"
// while another update holds it.
Result<UpdateGuard> try_begin_update();

}  // namespace kavo::update
