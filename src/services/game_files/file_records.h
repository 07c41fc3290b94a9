#pragma once

// The record that describes one game file across the update road (server list, check answer,
// download argument, generated list), its JSON forms, and the file-list document.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kavo::services {

struct FileInfo {
  std::string path;  // relative to the game folder, '/' between folders; the file cache's key
  std::string hash;  // SHA-256 of the content, 64 hexadecimal digits
  uint64_t size = 0;
  std::string url;
  uint64_t existing_size = 0;  // bytes already on disk when the local copy is shorter; 0 = none

  bool operator==(const FileInfo&) const = default;
};

// The file-list document: {"files": [FileInfo, ...]}.
struct HashFile {
  std::vector<FileInfo> files;

  bool operator==(const HashFile&) const = default;
};

// One record as a JSON object: "path", "hash", "size", "url", then "existing_size" only when
// it is not 0.
Json file_info_to_json(FileInfo info);
// A JSON array of records in list order. The records' texts move into it: an answer of
// hundreds of thousands of records is not held twice.
Json file_infos_to_json(std::vector<FileInfo> infos);
// The whole document as compact UTF-8 text with no line break at the end.
std::string hash_file_to_text(const HashFile& document);
// The same text handed to `write` in pieces of about 256 KiB, for writing a large list to a
// file without holding it whole; the first failure of `write` ends it and is answered.
Status write_hash_file_text(const HashFile& document,
                            const std::function<Status(std::string_view)>& write);

// Parses JSON text and refuses any object that holds a key twice anywhere in the document (a
// plain parse would keep the last one silently). The error is the reader's text.
Result<Json> parse_json_strict(std::string_view text);

// Reads one record strictly: an object whose "path", "hash" and "url" are strings and whose
// "size" is a non-negative integer; "existing_size" optional (absent = 0, null refused); other
// keys ignored. Also an array of 4 or 5 values in field order. Errors are the reader's texts
// naming "struct FileInfo" ("struct FileInfo with 5 elements" for an array that is too short).
Result<FileInfo> file_info_from_json(const Json& value);
// An array of records (the `filesToUpdate` argument); the first bad record refuses the whole.
Result<std::vector<FileInfo>> file_infos_from_json(const Json& value);

// True for exactly 64 hexadecimal digits, either letter case.
bool is_sha256_hex(std::string_view hash);
// Hashes compare without regard to letter case.
bool same_hash(std::string_view a, std::string_view b);

// Reads a file-list document strictly: duplicate keys anywhere are refused, the root must be an
// object whose "files" is an array of records as `file_info_from_json` reads them, and every
// "hash" must be 64 hexadecimal digits (kept as lower case). Meant for lists that must be whole,
// such as a generated list read back; the file check reads the service's list entry by entry.
Result<HashFile> hash_file_from_text(std::string_view text);

}  // namespace kavo::services
