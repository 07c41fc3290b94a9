#include "commands/update.h"

#include <string>

#include "commands/context.h"
#include "update/launcher_download.h"

namespace kavo::commands {

runtime::Task<Answer> update_launcher(Json args, CommandContext&) {
  auto url = Args("update_launcher", args).text("downloadUrl");
  if (!url) co_return fail(url.error());
  // The download, the file work and the install all wait: none of it may hold a worker.
  auto download = [download_url = std::move(*url)] {
    return update::download_and_replace_launcher(download_url);
  };
  Status replaced = co_await runtime::on_blocking_pool(download);
  if (!replaced) co_return fail(replaced.error());
  // Not reached: a successful install has replaced the process.
  co_return Json(nullptr);
}

}  // namespace kavo::commands
