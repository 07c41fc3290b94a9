/*
 * Turns file-list records (FileInfo) into JSON and back. On the way in, parse_json_strict refuses
 * any object that repeats a key. hash_file_from_text then needs a root object with a "files"
 * array, and file_infos_from_json reads each element, as an object or as a 4- or 5-element array,
 * into a FileInfo. Every hash must be 64 hexadecimal digits and is lowercased. On the way out,
 * write_hash_file_text streams the compact text in pieces through a callback, and
 * hash_file_to_text gathers those pieces into one string.
 */
#include "services/game_files/file_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>

namespace kavo::services {
namespace {

constexpr std::string_view kRecord = "struct FileInfo";

// A negative integer where u64 is expected gives "invalid value" rather than "invalid type". For
// example, -1 in size gives "invalid value: ..., expected u64 in field `size` of struct FileInfo".
std::string field_error(std::string_view field, const Json& value, std::string_view expected) {
  if (value.is_number_integer() && !value.is_number_unsigned() && expected == "u64")
    return fmt::format("invalid value: {}, expected u64 in field `{}` of {}",
                       describe_json_value(value), field, kRecord);
  return fmt::format("invalid type: {}, expected {} in field `{}` of {}",
                     describe_json_value(value), expected, field, kRecord);
}

Result<std::string> read_text(std::string_view field, const Json& value) {
  if (!value.is_string()) return fail(field_error(field, value, "a string"));
  return value.get<std::string>();
}

// Only a JSON integer that is not negative: 5.0, 5.5, -1 and numbers past u64 (which the
// parser keeps as floating point) are refused.
Result<uint64_t> read_u64(std::string_view field, const Json& value) {
  if (!value.is_number_unsigned()) return fail(field_error(field, value, "u64"));
  return value.get<uint64_t>();
}

Result<FileInfo> from_array(const Json& values) {
  // Both 4 and 5 elements pass, yet the message always says 5: a 3-element array gives "invalid
  // length 3, expected struct FileInfo with 5 elements".
  if (values.size() < 4 || values.size() > 5)
    return fail(
        fmt::format("invalid length {}, expected {} with 5 elements", values.size(), kRecord));
  FileInfo info;
  // Elements are checked in the order path, hash, size, url, and the first bad one is the error
  // reported.
  auto path = read_text("path", values[0]);
  if (!path) return fail(path.error());
  auto hash = read_text("hash", values[1]);
  if (!hash) return fail(hash.error());
  auto size = read_u64("size", values[2]);
  if (!size) return fail(size.error());
  auto url = read_text("url", values[3]);
  if (!url) return fail(url.error());
  info.path = std::move(*path);
  info.hash = std::move(*hash);
  info.size = *size;
  info.url = std::move(*url);
  // A fifth element sets existing_size. With only four elements, existing_size keeps FileInfo's
  // default.
  if (values.size() == 5) {
    auto existing = read_u64("existing_size", values[4]);
    if (!existing) return fail(existing.error());
    info.existing_size = *existing;
  }
  return info;
}

Result<FileInfo> from_object(const Json& object) {
  FileInfo info;
  bool has_path = false, has_hash = false, has_size = false, has_url = false;
  // Keys other than these five are skipped without error.
  for (const auto& [key, value] : object.items()) {
    if (key == "path") {
      auto text = read_text(key, value);
      if (!text) return fail(text.error());
      info.path = std::move(*text);
      has_path = true;
    } else if (key == "hash") {
      auto text = read_text(key, value);
      if (!text) return fail(text.error());
      info.hash = std::move(*text);
      has_hash = true;
    } else if (key == "size") {
      auto number = read_u64(key, value);
      if (!number) return fail(number.error());
      info.size = *number;
      has_size = true;
    } else if (key == "url") {
      auto text = read_text(key, value);
      if (!text) return fail(text.error());
      info.url = std::move(*text);
      has_url = true;
    } else if (key == "existing_size") {
      auto number = read_u64(key, value);
      if (!number) return fail(number.error());
      info.existing_size = *number;
    }
  }
  // Missing fields are reported only after every member has been read, so a bad value is reported
  // ahead of an absent field. Absent fields are reported in the order path, hash, size, url.
  for (auto [present, name] : {std::pair{has_path, "path"}, std::pair{has_hash, "hash"},
                               std::pair{has_size, "size"}, std::pair{has_url, "url"}}) {
    if (!present) return fail(fmt::format("missing field `{}` in {}", name, kRecord));
  }
  return info;
}

// This has its own type so that the catch in parse_json_strict can tell a repeated key from the
// library's own parse errors.
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Json file_info_to_json(FileInfo info) {
  // The members go into storage sized once: growing an ordered object copies its members.
  Json object(Json::value_t::object);
  Json::object_t& fields = object.get_ref<Json::object_t&>();
  // An existing_size of 0 is left out of the object, so 4 members are reserved in that case and 5
  // otherwise.
  fields.reserve(info.existing_size != 0 ? 5 : 4);
  fields.emplace_back("path", std::move(info.path));
  fields.emplace_back("hash", std::move(info.hash));
  fields.emplace_back("size", info.size);
  fields.emplace_back("url", std::move(info.url));
  if (info.existing_size != 0) fields.emplace_back("existing_size", info.existing_size);
  return object;
}

Json file_infos_to_json(std::vector<FileInfo> infos) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(infos.size());
  for (FileInfo& info : infos) array.push_back(file_info_to_json(std::move(info)));
  return array;
}

Status write_hash_file_text(const HashFile& document,
                            const std::function<Status(std::string_view)>& write) {
  // Written directly rather than built as a JSON document first: a list of a whole game is
  // tens of thousands of records, and the text is the same as the document's compact dump.
  // One buffer serves every piece, so a large list touches little fresh memory.
  constexpr size_t kPieceBytes = 256 * 1024;
  // The buffer is sent only after a whole record, once it has reached kPieceBytes, so it may run
  // past that size by up to one record. The extra 1024 bytes of reserve absorb such a record.
  std::string out;
  out.reserve(kPieceBytes + 1024);
  out += R"({"files":[)";
  bool first = true;
  for (const FileInfo& info : document.files) {
    if (!first) out.push_back(',');
    first = false;
    out += R"({"path":)";
    append_json_string(out, info.path);
    out += R"(,"hash":)";
    append_json_string(out, info.hash);
    out += R"(,"size":)";
    fmt::format_to(std::back_inserter(out), "{}", info.size);
    out += R"(,"url":)";
    append_json_string(out, info.url);
    if (info.existing_size != 0) {
      out += R"(,"existing_size":)";
      fmt::format_to(std::back_inserter(out), "{}", info.existing_size);
    }
    out.push_back('}');
    if (out.size() >= kPieceBytes) {
      // A failed write ends the loop at once and is returned as it stands. No further record is
      // produced.
      if (Status written = write(out); !written) return written;
      out.clear();
    }
  }
  // The closing piece is always written, so an empty list still ends in one write of {"files":[]}.
  out += "]}";
  return write(out);
}

std::string hash_file_to_text(const HashFile& document) {
  std::string text;
  (void)write_hash_file_text(document, [&text](std::string_view piece) -> Status {
    text += piece;
    return {};
  });
  return text;
}

Result<Json> parse_json_strict(std::string_view text) {
  // One key set per object being read, innermost last.
  std::vector<std::set<std::string>> open_objects;
  // Keys are checked against the innermost open object only. {"a":1,"b":{"a":2}} passes, but
  // {"a":1,"a":2} is refused. The callback returns true, so every value is kept.
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second)
          throw DuplicateKey(fmt::format("duplicate key `{}`", key));
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    // A DuplicateKey thrown by the callback aborts the parse and comes out as a failure with its
    // message.
    return Json::parse(text, check);
  } catch (const DuplicateKey& e) {
    return fail(e.what());
  } catch (const Json::exception& e) {
    return fail(json_error_text(e));
  }
}

Result<FileInfo> file_info_from_json(const Json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  // Any other value, such as a string or a number, is refused as a record.
  return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(value), kRecord));
}

Result<std::vector<FileInfo>> file_infos_from_json(const Json& value) {
  if (!value.is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence", describe_json_value(value)));
  std::vector<FileInfo> infos;
  infos.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto info = file_info_from_json(value[i]);
    // Errors are prefixed with the zero-based index, for example "record 3: missing field `url` in
    // struct FileInfo".
    if (!info) return fail(fmt::format("record {}: {}", i, info.error()));
    infos.push_back(std::move(*info));
  }
  return infos;
}

bool is_sha256_hex(std::string_view hash) {
  // Exactly 64 characters are needed, and digits of either case pass.
  if (hash.size() != 64) return false;
  for (char c : hash) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// ASCII letters are compared without regard to case, and strings of different lengths are never
// equal.
bool same_hash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<HashFile> hash_file_from_text(std::string_view text) {
  auto root = parse_json_strict(text);
  if (!root) return fail("Invalid file list: " + root.error());
  // contains is checked before operator[], because operator[] on a non-const Json adds a null
  // member when the key is absent.
  if (!root->is_object() || !root->contains("files") || !(*root)["files"].is_array())
    return fail("Invalid file list: expected an object with a \"files\" array");
  auto files = file_infos_from_json((*root)["files"]);
  if (!files) return fail("Invalid file list: " + files.error());
  for (size_t i = 0; i < files->size(); ++i) {
    FileInfo& info = (*files)[i];
    if (!is_sha256_hex(info.hash))
      return fail(
          fmt::format("Invalid file list: record {}: hash is not 64 hexadecimal digits", i));
    // Lowercasing comes after validation, so every hash in the returned list is 64 lowercase
    // hexadecimal digits.
    for (char& c : info.hash)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return HashFile{std::move(*files)};
}

}  // namespace kavo::services
