#include "services/file_check/file_list_reader.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "services/file_check/json_tokens.h"

namespace kavo::services {
namespace {

// What the reader expects next outside a token.
enum class Want : uint8_t {
  Value,         // a value (after the start, a ':' or a ',' inside an array)
  ValueOrClose,  // right after '['
  KeyOrClose,    // right after '{'
  Key,           // after a ',' inside an object
  Colon,
  CommaOrClose,  // after a value inside an array or object
  End,           // after the root value: only white space
};

enum class Token : uint8_t { None, Bom, String, Number, Literal };

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

struct FileListReader::State {
  Handlers handlers;
  size_t max_depth = 0;
  bool keep_text = false;

  ListReadError error = ListReadError::None;
  Want want = Want::Value;
  std::vector<char> open;  // '{' or '[' of every open container, innermost last
  bool started = false;    // a byte of the text was seen (a byte-order mark may come first)
  bool ended = false;      // a NUL byte after the root value: the JSON library stops there

  // The token in progress.
  Token token = Token::None;
  json_tokens::StringToken string;
  bool is_key = false;
  json_tokens::NumberToken number;
  std::string_view literal;  // and the byte-order mark
  size_t literal_at = 0;

  // Where the text stands for the list.
  bool root_member_is_files = false;
  bool in_files = false;     // inside the root's "files" array
  bool files_array = false;  // the last "files" member is an array
  uint64_t entries = 0;
  bool in_entry = false;
  ListEntryFields entry;
  EntryField* member_field = nullptr;  // the field the entry's current member feeds
  EntryField* value_field = nullptr;   // the field of the value being read at the entry's level
  size_t entry_from = 0;               // where the entry's text starts in the current piece

  std::string_view piece;

  size_t depth() const { return open.size(); }

  bool fail(ListReadError why) {
    error = why;
    return false;
  }

  // A syntax fault met at `at` while reading a token.
  size_t stop(size_t at) {
    fail(ListReadError::Syntax);
    return at;
  }

  // The entry's bytes of the current piece up to `end`, when its text is kept.
  void keep_entry_text(size_t end) {
    if (keep_text && in_entry) entry.text.append(piece.substr(entry_from, end - entry_from));
    entry_from = end;
  }

  void begin_value(unsigned char c, size_t at) {
    const size_t d = depth();
    if (d == 1 && open[0] == '{' && root_member_is_files) {
      if (handlers.on_files_member) handlers.on_files_member();
      files_array = c == '[';
      entries = 0;
    }
    if (d == 2 && in_files) {
      in_entry = true;
      entry = ListEntryFields{};
      entry.object = c == '{';
      entry_from = at;
      member_field = nullptr;
    }
    value_field = nullptr;
    if (d == 3 && in_entry && entry.object && member_field != nullptr) {
      value_field = member_field;
      *value_field = EntryField{.kind = EntryField::Kind::Other};
    }
  }

  // A value ends at `end` (one past its last byte in the current piece).
  void end_value(size_t end) {
    const size_t d = depth();
    if (d == 3 && value_field != nullptr) value_field = nullptr;
    if (d == 2 && in_entry) {
      keep_entry_text(end);
      in_entry = false;
      ++entries;
      if (handlers.on_entry) handlers.on_entry(entry);
    }
    want = d == 0 ? Want::End : Want::CommaOrClose;
  }

  bool open_container(char kind) {
    if (depth() >= max_depth) return fail(ListReadError::TooDeep);
    if (depth() == 1 && open[0] == '{' && root_member_is_files && kind == '[') in_files = true;
    open.push_back(kind);
    want = kind == '{' ? Want::KeyOrClose : Want::ValueOrClose;
    return true;
  }

  void close_container(size_t at) {
    open.pop_back();
    if (depth() == 1 && in_files) in_files = false;
    end_value(at + 1);
  }

  void start_string(bool key) {
    using json_tokens::Capture;
    token = Token::String;
    is_key = key;
    const size_t d = depth();
    if (key)
      string.start((d == 1 && open[0] == '{') || (d == 3 && in_entry && entry.object)
                       ? Capture::Name
                       : Capture::None);
    else
      string.start(value_field != nullptr ? Capture::Whole : Capture::None);
  }

  // The string ended at `end` (one past its closing quote).
  void end_string(size_t end) {
    token = Token::None;
    if (is_key) {
      if (depth() == 1) {
        root_member_is_files = string.is("files");
      } else if (depth() == 3 && in_entry) {
        member_field = nullptr;
        if (string.is("path")) member_field = &entry.path;
        if (string.is("hash")) member_field = &entry.hash;
        if (string.is("size")) member_field = &entry.size;
        if (string.is("url")) member_field = &entry.url;
      }
      want = Want::Colon;
      return;
    }
    if (value_field != nullptr && depth() == 3) {
      value_field->kind = EntryField::Kind::String;
      value_field->text = std::move(string.decoded());
      string.decoded().clear();
    }
    end_value(end);
  }

  // What a token's step means here: a complete token ends its value, a faulty one the text.
  void after_token(json_tokens::Step step, const std::function<void()>& ended) {
    if (step == json_tokens::Step::Ended) ended();
    if (step == json_tokens::Step::Fault) fail(ListReadError::Syntax);
  }

  size_t read_string(size_t at) {
    after_token(string.read(piece, at), [&] { end_string(at); });
    return at;
  }

  void start_number(unsigned char c) {
    token = Token::Number;
    number.start(c);
  }

  // The number ended before `end`, the first byte that is not its own.
  bool end_number(size_t end) {
    token = Token::None;
    if (!number.finite()) return fail(ListReadError::Syntax);
    std::optional<uint64_t> plain = number.plain_unsigned();
    if (value_field != nullptr && depth() == 3 && plain) {
      value_field->kind = EntryField::Kind::Unsigned;
      value_field->number = *plain;
    }
    end_value(end);
    return true;
  }

  size_t read_number(size_t at) {
    after_token(number.read(piece, at), [&] { end_number(at); });
    return at;
  }

  void start_literal(unsigned char c) {
    token = Token::Literal;
    literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
    literal_at = 1;
  }

  size_t read_literal(size_t at) {
    const std::string_view p = piece;
    for (; at < p.size(); ++at) {
      if (p[at] != literal[literal_at]) return stop(at);
      if (++literal_at == literal.size()) {
        token = Token::None;
        end_value(at + 1);
        return at + 1;
      }
    }
    return at;
  }

  // The byte-order mark the JSON library skips at the very start: EF BB BF.
  size_t read_bom(size_t at) {
    const std::string_view p = piece;
    for (; at < p.size(); ++at) {
      auto c = static_cast<unsigned char>(p[at]);
      if (c != (literal_at == 1 ? 0xBB : 0xBF)) return stop(at);
      if (++literal_at == 3) {
        token = Token::None;
        return at + 1;
      }
    }
    return at;
  }

  // One byte outside any token; false on a fault.
  bool read_structure(unsigned char c, size_t at) {
    switch (want) {
      case Want::End:
        // The JSON library takes a NUL byte for the end of its input: whatever follows the
        // root value after one is never looked at.
        if (c != 0) return fail(ListReadError::Syntax);
        ended = true;
        return true;
      case Want::Colon:
        if (c != ':') return fail(ListReadError::Syntax);
        want = Want::Value;
        return true;
      case Want::KeyOrClose:
      case Want::Key:
        if (c == '"') {
          start_string(true);
          return true;
        }
        if (c == '}' && want == Want::KeyOrClose) {
          close_container(at);
          return true;
        }
        return fail(ListReadError::Syntax);
      case Want::CommaOrClose:
        if (c == ',') {
          want = open.back() == '{' ? Want::Key : Want::Value;
          return true;
        }
        if (c == (open.back() == '{' ? '}' : ']')) {
          close_container(at);
          return true;
        }
        return fail(ListReadError::Syntax);
      case Want::ValueOrClose:
        if (c == ']') {
          close_container(at);
          return true;
        }
        [[fallthrough]];
      case Want::Value:
        return read_value_start(c, at);
    }
    return fail(ListReadError::Syntax);
  }

  bool read_value_start(unsigned char c, size_t at) {
    const bool number = c == '-' || (c >= '0' && c <= '9');
    const bool literal = c == 't' || c == 'f' || c == 'n';
    if (c != '{' && c != '[' && c != '"' && !number && !literal) return fail(ListReadError::Syntax);
    begin_value(c, at);
    if (c == '{' || c == '[') return open_container(static_cast<char>(c));
    if (c == '"')
      start_string(false);
    else if (number)
      start_number(c);
    else
      start_literal(c);
    return true;
  }

  void read(std::string_view bytes) {
    piece = bytes;
    entry_from = 0;
    size_t at = 0;
    if (!started && !bytes.empty()) {
      started = true;
      if (static_cast<unsigned char>(bytes[0]) == 0xEF) {
        token = Token::Bom;
        literal_at = 1;
        at = 1;
      }
    }
    while (at < bytes.size() && error == ListReadError::None && !ended) {
      switch (token) {
        case Token::Bom:
          at = read_bom(at);
          continue;
        case Token::String:
          at = read_string(at);
          continue;
        case Token::Number:
          at = read_number(at);
          continue;
        case Token::Literal:
          at = read_literal(at);
          continue;
        case Token::None:
          break;
      }
      auto c = static_cast<unsigned char>(bytes[at]);
      if (!is_space(c) && !read_structure(c, at)) break;
      ++at;
    }
    if (error == ListReadError::None) keep_entry_text(bytes.size());
  }
};

FileListReader::FileListReader(Handlers handlers, size_t max_depth, bool keep_entry_text)
    : state_(std::make_unique<State>()) {
  state_->handlers = std::move(handlers);
  state_->max_depth = max_depth;
  state_->keep_text = keep_entry_text;
}

FileListReader::~FileListReader() = default;

ListReadError FileListReader::feed(std::string_view piece) {
  if (state_->error == ListReadError::None) state_->read(piece);
  return state_->error;
}

ListReadError FileListReader::finish() {
  State& s = *state_;
  if (s.error != ListReadError::None) return s.error;
  s.piece = {};
  s.entry_from = 0;
  // Only a number can end with the text itself, and only as the whole root.
  if (s.token == Token::Number && s.depth() == 0 && s.number.may_end() && !s.end_number(0))
    return s.error;
  if (s.token != Token::None || s.want != Want::End) s.error = ListReadError::Syntax;
  return s.error;
}

bool FileListReader::has_files_array() const {
  return state_->error == ListReadError::None && state_->want == Want::End && state_->files_array;
}

uint64_t FileListReader::entry_count() const {
  return state_->entries;
}

}  // namespace kavo::services
