#include "commands/update.h"

#include <string>

#include "commands/args.h"
#include "update/launcher_download.h"

namespace kavo::commands {

runtime::Task<Answer> update_launcher(Json args, CommandContext&) {
  auto url = Args("update_launcher", args).text("downloadUrl");
  if (!url) co_return fail(url.error());
  // The download, the file work and the install all wait: none of it may hold a worker. The
  // work refers to the address in this frame rather than owning a copy: GCC 12 destroys an
  // owning closure handed through on_blocking_pool twice.
  const std::string download_url = std::move(*url);
  Status replaced = co_await runtime::on_blocking_pool(
      [&download_url] { return update::download_and_replace_launcher(download_url); });
  if (!replaced) co_return fail(replaced.error());
  // Not reached: a successful install has replaced the process.
  co_return Json(nullptr);
}

}  // namespace kavo::commands
