/*
 * Parses an absolute URL into its parts and its serialization. parse_url rejects text that is not
 * UTF-8 and decodes it to code points. It trims surrounding controls and spaces, drops every tab
 * and newline, and hands the result to Parser. Parser walks a state machine one code point at a
 * time: each state method reads the code point at p_ and may step p_ back so the next state reads
 * it again. Scheme, authority, host and port text gathers in buffer_, and host text goes to
 * url_detail::parse_host. Path segments gather in segment_ and path_, and finish() joins them and
 * builds href.
 */
#include "http/url.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "http/url_internal.h"

namespace kavo::http {
namespace {

using text::decode_utf8;
using text::encode_utf8;
using url_detail::append_percent_encoded;
using url_detail::EncodeSet;

constexpr char32_t kEnd = 0xFFFFFFFF;  // past the last code point; never a real one

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" counts as special even though it has no default port.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
char32_t ascii_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || text::equals_ascii_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || text::equals_ascii_ignoring_case(s, ".%2e") ||
         text::equals_ascii_ignoring_case(s, "%2e.") ||
         text::equals_ascii_ignoring_case(s, "%2e%2e");
}

// "C:" or "C|": file paths keep such a first segment even against "..".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The basic URL parser of the standard without a base URL and without a state override: one
// method per state, each seeing the code point at the pointer (kEnd past the last one).
class Parser {
 public:
  explicit Parser(std::u32string input) : in_(std::move(input)) {}

  // Once step has run with p_ at the end of the input, the loop stops. A state that steps p_ back
  // at the end, as host() does, gets the end passed on to the next state.
  Result<Url> run() {
    for (;;) {
      if (Status s = step(); !s) return fail(s.error());
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
      ++p_;
    }
    return finish();
  }

 private:
  // Any index outside the input, on either side, reads as kEnd, so lookahead such as at(p_ + 1)
  // needs no bounds check.
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < in_.size() ? in_[static_cast<size_t>(i)] : kEnd;
  }
  char32_t c() const { return at(p_); }
  // The code points that end an authority, a host or a port.
  bool ends_authority(char32_t ch) const {
    // A backslash ends the authority only for special schemes.
    return ch == kEnd || ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\');
  }
  bool is_slash(char32_t ch) const { return ch == '/' || (special_ && ch == '\\'); }

  Status step() {
    switch (state_) {
      case State::SchemeStart:
        return scheme_start();
      case State::Scheme:
        return scheme();
      case State::SpecialAuthoritySlashes:
        return special_authority_slashes();
      case State::SpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes();
      case State::PathOrAuthority:
        return path_or_authority();
      case State::Authority:
        return authority();
      case State::Host:
        return host();
      case State::Port:
        return port();
      case State::File:
        return file();
      case State::FileSlash:
        return file_slash();
      case State::FileHost:
        return file_host();
      case State::PathStart:
        return path_start();
      case State::Path:
        return path();
      case State::OpaquePath:
        return opaque_path();
      case State::Query:
        return query();
      case State::Fragment:
        return fragment();
    }
    // Reached only if state_ holds no listed enumerator; it then counts as success.
    return {};
  }

  static Status failure(std::string_view description) { return fail(std::string(description)); }

  // Without a base URL, any input not starting with a letter fails, such as "/path" or "1a:b".
  Status scheme_start() {
    if (!is_ascii_alpha(c())) return failure(url_error::kRelativeWithoutBase);
    buffer_ += ascii_lower(c());
    state_ = State::Scheme;
    return {};
  }

  // Input that never reaches ':' ("example.com") fails the same way. A non-special scheme followed
  // by "/" skips that slash, and path_or_authority looks for the second one. Otherwise the rest is
  // an opaque path ("mailto:x").
  Status scheme() {
    char32_t ch = c();
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      buffer_ += ascii_lower(ch);
      return {};
    }
    if (ch != ':') return failure(url_error::kRelativeWithoutBase);
    url_.scheme = encode_utf8(buffer_);
    buffer_.clear();
    special_ = is_special_scheme(url_.scheme);
    if (url_.scheme == "file") {
      state_ = State::File;
    } else if (special_) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (at(p_ + 1) == '/') {
      state_ = State::PathOrAuthority;
      ++p_;
    } else {
      opaque_path_ = true;
      state_ = State::OpaquePath;
    }
    return {};
  }

  Status special_authority_slashes() {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    if (c() == '/' && at(p_ + 1) == '/')
      ++p_;
    else
      --p_;
    return {};
  }

  Status special_authority_ignore_slashes() {
    // Any number of slashes and backslashes may stand before the authority ("https:\\\\h").
    if (c() != '/' && c() != '\\') {
      state_ = State::Authority;
      --p_;
    }
    return {};
  }

  Status path_or_authority() {
    if (c() == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --p_;
    }
    return {};
  }

  Status authority() {
    char32_t ch = c();
    if (ch == '@') {
      // Only the last "@" ends the user information; earlier ones belong to it.
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      at_sign_seen_ = true;
      for (char32_t cp : buffer_) {
        if (cp == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_percent_encoded(password_token_seen_ ? url_.password : url_.username, cp,
                               EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(ch)) {
      if (at_sign_seen_ && buffer_.empty()) return failure(url_error::kEmptyHost);
      // Read the host again from its start.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += ch;
    }
    return {};
  }

  Status set_host(std::u32string_view text, bool is_opaque) {
    Result<url_detail::Host> parsed = url_detail::parse_host(text, is_opaque);
    if (!parsed) return fail(parsed.error());
    url_.host_kind = parsed->kind;
    url_.host = std::move(parsed->serialized);
    return {};
  }

  // Brackets keep the colons of an IPv6 address out of the port check.
  Status host() {
    char32_t ch = c();
    if (ch == ':' && !inside_brackets_) {
      if (buffer_.empty()) return failure(url_error::kEmptyHost);
      if (Status s = set_host(buffer_, !special_); !s) return s;
      buffer_.clear();
      state_ = State::Port;
    } else if (ends_authority(ch)) {
      --p_;
      if (special_ && buffer_.empty()) return failure(url_error::kEmptyHost);
      if (Status s = set_host(buffer_, !special_); !s) return s;
      buffer_.clear();
      state_ = State::PathStart;
    } else {
      if (ch == '[') inside_brackets_ = true;
      if (ch == ']') inside_brackets_ = false;
      buffer_ += ch;
    }
    return {};
  }

  // Digits are gathered until the authority ends, and any other code point fails ("h:8a"). An
  // empty port ("h:/") leaves no port at all.
  Status port() {
    char32_t ch = c();
    if (is_ascii_digit(ch)) {
      buffer_ += ch;
      return {};
    }
    if (!ends_authority(ch)) return failure(url_error::kInvalidPort);
    if (!buffer_.empty()) {
      uint32_t value = 0;
      // The value stops at 0x10000, so a long run of digits cannot overflow and still fails as too
      // large ("h:99999").
      for (char32_t d : buffer_) value = std::min<uint32_t>(value * 10 + (d - '0'), 0x10000);
      if (value > 0xFFFF) return failure(url_error::kInvalidPort);
      // For a scheme without a default port the comparison with nullopt always differs, so the
      // port is always kept.
      if (default_port(url_.scheme) != value) url_.port = static_cast<uint16_t>(value);
      buffer_.clear();
    }
    state_ = State::PathStart;
    --p_;
    return {};
  }

  // The host starts out empty, and a host read later by file_host replaces it. "file:p" goes
  // straight to the path.
  Status file() {
    url_.host_kind = HostKind::Empty;
    url_.host.clear();
    if (c() == '/' || c() == '\\') {
      state_ = State::FileSlash;
    } else {
      state_ = State::Path;
      --p_;
    }
    return {};
  }

  Status file_slash() {
    if (c() == '/' || c() == '\\') {
      state_ = State::FileHost;
    } else {
      state_ = State::Path;
      --p_;
    }
    return {};
  }

  // A host of "localhost" is stored as an empty host.
  Status file_host() {
    char32_t ch = c();
    if (ch != kEnd && ch != '/' && ch != '\\' && ch != '?' && ch != '#') {
      buffer_ += ch;
      return {};
    }
    --p_;
    std::string text = encode_utf8(buffer_);
    if (is_windows_drive_letter(text)) {
      // "file://C:/x" names a drive, not a host: the letter starts the path.
      segment_ = text;
      state_ = State::Path;
    } else if (buffer_.empty()) {
      state_ = State::PathStart;
    } else {
      if (Status s = set_host(buffer_, false); !s) return s;
      if (url_.host == "localhost") {
        url_.host_kind = HostKind::Empty;
        url_.host.clear();
      }
      state_ = State::PathStart;
    }
    buffer_.clear();
    return {};
  }

  // Special schemes skip one leading slash. For other schemes, the end of input leaves the path
  // empty, and '?' or '#' starts an empty query or fragment.
  Status path_start() {
    char32_t ch = c();
    if (special_) {
      state_ = State::Path;
      if (ch != '/' && ch != '\\') --p_;
    } else if (ch == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (ch == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (ch != kEnd) {
      state_ = State::Path;
      if (ch != '/') --p_;
    }
    return {};
  }

  void shorten_path() {
    if (url_.scheme == "file" && path_.size() == 1 &&
        is_normalized_windows_drive_letter(path_.front()))
      return;
    if (!path_.empty()) path_.pop_back();
  }

  Status path() {
    char32_t ch = c();
    bool slash = is_slash(ch);
    if (ch != kEnd && !slash && ch != '?' && ch != '#') {
      append_percent_encoded(segment_, ch, EncodeSet::Path);
      return {};
    }
    if (is_double_dot_segment(segment_)) {
      shorten_path();
      if (!slash) path_.emplace_back();
    } else if (is_single_dot_segment(segment_)) {
      if (!slash) path_.emplace_back();
    } else {
      if (url_.scheme == "file" && path_.empty() && is_windows_drive_letter(segment_))
        segment_[1] = ':';
      path_.push_back(segment_);
    }
    segment_.clear();
    if (ch == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (ch == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    }
    return {};
  }

  // Goes straight into url_.path; only controls and non-ASCII code points are encoded.
  Status opaque_path() {
    char32_t ch = c();
    if (ch == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (ch == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (ch != kEnd) {
      append_percent_encoded(url_.path, ch, EncodeSet::C0Control);
    }
    return {};
  }

  // Special schemes also encode "'" in the query.
  Status query() {
    char32_t ch = c();
    if (ch == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (ch != kEnd) {
      append_percent_encoded(*url_.query, ch,
                             special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    return {};
  }

  Status fragment() {
    if (c() != kEnd) append_percent_encoded(*url_.fragment, c(), EncodeSet::Fragment);
    return {};
  }

  Url finish() {
    if (!opaque_path_) {
      url_.path.clear();
      for (const std::string& segment : path_) url_.path += "/" + segment;
    }
    std::string& href = url_.href;
    href = url_.scheme + ":";
    if (url_.host_kind != HostKind::None) {
      href += "//";
      if (!url_.username.empty() || !url_.password.empty()) {
        href += url_.username;
        if (!url_.password.empty()) href += ":" + url_.password;
        href += "@";
      }
      href += url_.host;
      if (url_.port) {
        // In two steps: GCC 12 at -O2 takes `":" + std::to_string(port)` for an overlapping copy
        // inside std::string's insert and warns (-Wrestrict, a false positive: GCC bug 105651).
        href += ':';
        href += std::to_string(*url_.port);
      }
    } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
      // Without "/." the path "//x" would read back as a host.
      href += "/.";
    }
    href += url_.path;
    if (url_.query) href += "?" + *url_.query;
    if (url_.fragment) href += "#" + *url_.fragment;
    return std::move(url_);
  }

  std::u32string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  // Holds code points, not UTF-8; it is converted with encode_utf8 when stored.
  std::u32string buffer_;  // scheme, authority, host or port text read so far
  std::string segment_;    // the path segment read so far, percent-encoded
  std::vector<std::string> path_;
  bool opaque_path_ = false;
  bool special_ = false;
  // Both '@' and ':' flags last for the whole authority, so text after a later '@' goes to the
  // password.
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  Url url_;
};

// Includes NUL and the space.
bool is_c0_control_or_space(char32_t c) {
  return c <= 0x20;
}
bool is_tab_or_newline(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  // The error is the description of the first bad sequence, not a url_error text.
  if (std::optional<std::string> bad = text::utf8_error(input)) return fail(*bad);
  std::u32string text = decode_utf8(input);
  // Surrounding controls and spaces go, and tabs and newlines anywhere, as browsers do with
  // addresses that were pasted or wrapped.
  auto first = std::find_if_not(text.begin(), text.end(), is_c0_control_or_space);
  // The search from the back stops at first, so input made only of spaces and controls becomes
  // empty. It then fails in scheme_start as a relative URL.
  auto last =
      std::find_if_not(text.rbegin(), std::make_reverse_iterator(first), is_c0_control_or_space)
          .base();
  std::u32string cleaned;
  std::copy_if(first, last, std::back_inserter(cleaned),
               [](char32_t c) { return !is_tab_or_newline(c); });
  return Parser(std::move(cleaned)).run();
}

}  // namespace kavo::http
