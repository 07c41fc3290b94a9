/*
 * Keeps the window shell's folder picker and question asker in one process-wide slot guarded by a
 * mutex. The setters swap a function in under the lock. The asking calls copy it under the lock
 * and call the copy outside the lock, so an empty slot answers none or false at once.
 */
#include "platform/dialogs.h"

#include <mutex>
#include <utility>

namespace kavo::platform {
namespace {

struct PickerSlot {
  std::mutex lock;
  FolderPicker picker;
  QuestionAsker asker;
};

PickerSlot& slot() {
  static PickerSlot instance;
  return instance;
}

}  // namespace

void set_folder_picker(FolderPicker picker) {
  std::lock_guard guard(slot().lock);
  slot().picker = std::move(picker);
}

std::optional<std::string> pick_folder(std::string_view title, std::string_view start) {
  FolderPicker picker;
  {
    // A copy, so the wait for the user does not hold the lock.
    std::lock_guard guard(slot().lock);
    picker = slot().picker;
  }
  if (!picker) return std::nullopt;
  return picker(title, start);
}

void set_question_asker(QuestionAsker asker) {
  std::lock_guard guard(slot().lock);
  slot().asker = std::move(asker);
}

bool ask_yes_no(std::string_view title, std::string_view text) {
  QuestionAsker asker;
  {
    std::lock_guard guard(slot().lock);
    asker = slot().asker;
  }
  return asker && asker(title, text);
}

}  // namespace kavo::platform
