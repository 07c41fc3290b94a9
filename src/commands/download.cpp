#include "commands/download.h"

#include "state/download_state.h"

namespace kavo::commands {

Answer cancel_downloads(const Json&, CommandContext&) {
  state::request_download_cancel();
  return Json(nullptr);
}

Answer get_downloaded_bytes(const Json&, CommandContext&) {
  return Json(state::get_downloaded_bytes());
}

Answer reset_download_state(const Json&, CommandContext&) {
  state::reset_download_state();
  return Json(nullptr);
}

}  // namespace kavo::commands
