#pragma once

// Commands on the game files: the file check, the file-list generation and the file cache.

#include "commands/context.h"
#include "runtime/runtime.h"

namespace kavo::commands {

// Empties the per-file download map and deletes "file_cache.json"; null.
runtime::Task<Answer> clear_cache(Json args, CommandContext& context);

// The file check: the records of the files to download, in the order of the service's list.
// `hashAll` (optional boolean) true reads every file whatever the file cache holds.
runtime::Task<Answer> get_files_to_update(Json args, CommandContext& context);
// The same check; true when anything must be downloaded.
runtime::Task<Answer> check_update_required(Json args, CommandContext& context);
// Writes "hash-file.json", the file list of the local installation; answers a summary text.
runtime::Task<Answer> generate_hash_file(Json args, CommandContext& context);

}  // namespace kavo::commands
