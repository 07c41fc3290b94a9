#pragma once

// The file-list generation: staff run it on a local installation to produce the list the
// service publishes ("hash-file.json" in the game folder): every game file below the folder
// with its SHA-256, size and download address, leaving out the skip list's files and the files
// directly in the folder.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "bridge/event_sink.h"
#include "core/result.h"
#include "runtime/runtime.h"

namespace kavo::services {

inline constexpr std::string_view kHashListName = "hash-file.json";

// The relative paths ('/' between folders) whose files never go into the list; each also
// leaves out every longer path that merely begins with it.
std::set<std::string> build_skip_list();

// Whether the file at `path` stays out of the list: files directly in the game folder and
// those the skip list names. A path outside the folder or not valid UTF-8 is kept (the
// processing passes over those itself).
bool should_skip_path(const std::filesystem::path& path, const std::filesystem::path& game_folder,
                      const std::set<std::string>& skip_list);

// A duration with its unit as the answer text shows it: "12.3456789s", "850.5ms", "900µs".
std::string duration_text(std::chrono::nanoseconds elapsed);

// The whole run with the event `hash_file_progress`; answers
// "Hash file generated successfully. Processed {n} files with a total size of {s} bytes in {t}".
// The hashing runs from the blocking pool, so no worker of the command pool waits on it.
runtime::Task<Result<std::string>> generate_hash_file(bridge::EventSink& events);

}  // namespace kavo::services
