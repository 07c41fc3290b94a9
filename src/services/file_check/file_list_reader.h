#pragma once

// Reads the service's file list as it arrives, without ever holding the whole list: a JSON
// reader fed with the body's pieces that checks the text as strictly as the JSON library does,
// refuses nesting deeper than a small limit, and hands over each entry of the root's "files"
// array the moment the entry is complete. Of an entry only what the file check reads is kept:
// whether it is an object, and its "path", "hash", "size" and "url".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kavo::services {

// One member of an entry, as the check looks at it.
struct EntryField {
  enum class Kind : uint8_t {
    Absent,
    String,    // `text` holds the decoded string
    Unsigned,  // a JSON integer without sign or fraction that fits 64 bits, in `number`
    Other,     // any other value (negative, fraction, exponent, too large, literal, container)
  };
  Kind kind = Kind::Absent;
  std::string text;
  uint64_t number = 0;
};

// An entry of "files". A key given twice keeps its last value, as the JSON library does.
struct ListEntryFields {
  bool object = false;
  EntryField path;
  EntryField hash;
  EntryField size;
  EntryField url;
  std::string text;  // the entry's JSON text, kept only when the reader was asked to
};

enum class ListReadError {
  None,
  Syntax,   // not JSON (the text, its UTF-8 or its end)
  TooDeep,  // arrays and objects nested deeper than the limit
};

class FileListReader {
 public:
  struct Handlers {
    // Each entry of the root's "files" array, in order, as soon as it is complete.
    std::function<void(ListEntryFields& entry)> on_entry;
    // A root member named "files" begins. When the root holds "files" more than once the last
    // one counts, as in the JSON library, so entries handed over before it no longer count.
    std::function<void()> on_files_member;
  };

  // `max_depth`: the most arrays and objects open at once. `keep_entry_text`: whether each
  // entry's JSON text is kept for a log line.
  FileListReader(Handlers handlers, size_t max_depth, bool keep_entry_text);
  ~FileListReader();
  FileListReader(const FileListReader&) = delete;
  FileListReader& operator=(const FileListReader&) = delete;

  // Reads the next piece of the text. The first fault is answered, and again for every later
  // call, which reads nothing more.
  ListReadError feed(std::string_view piece);
  // The text has ended: answers a fault when it is not one whole JSON value.
  ListReadError finish();

  // Whether the root is an object whose last "files" member is an array, and how many entries
  // that array holds (meaningful once `finish` succeeded).
  bool has_files_array() const;
  uint64_t entry_count() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavo::services
