#include "services/server_file_list.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.h"
#include "http/client.h"
#include "http/errors.h"

namespace kavo::services {
namespace {

// The list's text as it arrives. It grows with realloc, which moves a large block's pages
// instead of copying them, so a list of many megabytes is written to fresh memory once rather
// than again at every doubling of a string.
class ListText {
 public:
  ListText() = default;
  ListText(ListText&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ListText& operator=(ListText&&) = delete;
  ~ListText() { std::free(data_); }

  void append(std::string_view chunk) {
    if (chunk.size() > capacity_ - size_) {
      size_t wanted = std::max({size_ + chunk.size(), capacity_ * 2, size_t{64 * 1024}});
      void* grown = std::realloc(data_, wanted);
      if (grown == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(grown);
      capacity_ = wanted;
    }
    std::memcpy(data_ + size_, chunk.data(), chunk.size());
    size_ += chunk.size();
  }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// What one attempt at the list gave.
struct FetchAttempt {
  bool head_arrived = false;
  http::ResponseHead head;
  ListText body;
  std::optional<std::string> error;  // the client's text when the request failed
};

FetchAttempt fetch_once(const http::Client& client, const std::string& url,
                        const FileCheckLimits& limits) {
  FetchAttempt attempt;
  uint16_t status = 0;
  http::BodySink sink;
  sink.on_head = [&](const http::ResponseHead& head) {
    attempt.head_arrived = true;
    status = head.status;
    attempt.head.url = head.url;
    // Only a list is worth reading; an error page's body is not.
    return http::is_success(head.status);
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    if (attempt.body.size() + chunk.size() > limits.max_list_bytes)
      return fail(http::body_error(attempt.head.url.empty() ? url : attempt.head.url));
    attempt.body.append(chunk);
    return {};
  };
  Result<http::ResponseHead> head = http::send(client, http::Request{.url = url}, sink);
  if (head) {
    attempt.head = std::move(*head);
  } else {
    attempt.head.status = status;
    attempt.error = head.error();
  }
  return attempt;
}

// Where the entries of a list of the usual form `{"files":[...]}` (JSON white space allowed)
// start and end: `cuts` holds the offset of each entry's first byte and, last, the offset of the
// array's closing bracket; commas sit just before each later cut. None for any other form, or
// when the scan sees something a parse would refuse: the plain parse then decides.
struct ListShape {
  std::vector<size_t> cuts;
};

std::optional<ListShape> scan_list_shape(std::string_view text) {
  size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
      ++at;
  };
  auto take = [&](std::string_view token) {
    skip_space();
    if (text.substr(at, token.size()) != token) return false;
    at += token.size();
    return true;
  };
  if (!take("{") || !take("\"files\"") || !take(":") || !take("[")) return std::nullopt;
  ListShape shape;
  skip_space();
  if (at < text.size() && text[at] == ']') {
    shape.cuts.push_back(at);
  } else {
    shape.cuts.push_back(at);
    int depth = 0;
    bool in_string = false;
    for (; at < text.size(); ++at) {
      char c = text[at];
      if (in_string) {
        if (c == '\\')
          ++at;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) {
          if (c != ']') return std::nullopt;
          break;
        }
        --depth;
      } else if (c == ',' && depth == 0) {
        shape.cuts.push_back(at + 1);
      }
    }
    if (at >= text.size()) return std::nullopt;
    shape.cuts.push_back(at);
  }
  ++at;
  if (!take("}")) return std::nullopt;
  skip_space();
  if (at != text.size()) return std::nullopt;
  return shape;
}

}  // namespace

Json parse_file_list(std::string_view text) {
  // Parsing a list of tens of thousands of entries on one core costs about as much as hashing
  // them all on every core, so the entries are parsed in parts side by side. Each part is a
  // run of whole entries read as an array of its own; any part that fails, or a list of another
  // form, is left to the plain parse, which gives the same answer as it always did.
  constexpr size_t kMinPartBytes = 256 * 1024;
  std::optional<ListShape> shape =
      text.size() >= 2 * kMinPartBytes ? scan_list_shape(text) : std::nullopt;
  if (!shape || shape->cuts.size() < 3) return Json::parse(text, nullptr, false);
  const std::vector<size_t>& cuts = shape->cuts;
  const size_t entries = cuts.size() - 1;
  size_t parts = std::clamp<size_t>(text.size() / kMinPartBytes, 1,
                                    static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
  parts = std::min(parts, entries);
  std::vector<Json> parsed(parts);
  std::atomic<bool> failed{false};
  tbb::parallel_for(size_t{0}, parts, [&](size_t part) {
    size_t first = entries * part / parts;
    size_t last = entries * (part + 1) / parts;
    // From the first entry's start to just before the comma that follows the last one.
    size_t begin = cuts[first];
    size_t end = last == entries ? cuts[last] : cuts[last] - 1;
    std::string piece;
    piece.reserve(end - begin + 2);
    piece += '[';
    piece.append(text.substr(begin, end - begin));
    piece += ']';
    parsed[part] = Json::parse(piece, nullptr, false);
    if (parsed[part].is_discarded() || !parsed[part].is_array() ||
        parsed[part].size() != last - first)
      failed.store(true);
  });
  if (failed.load()) return Json::parse(text, nullptr, false);
  Json files = Json::array();
  files.get_ref<Json::array_t&>().reserve(entries);
  for (Json& part : parsed) {
    for (Json& entry : part.get_ref<Json::array_t&>()) files.push_back(std::move(entry));
  }
  Json list = Json::object();
  list["files"] = std::move(files);
  return list;
}

Result<Json> fetch_server_file_list(const http::Client& client, const std::string& url,
                                    const FileCheckLimits& limits) {
  const int attempts = limits.fetch_attempts;
  for (int a = 1;; ++a) {
    FetchAttempt attempt = fetch_once(client, url, limits);
    bool last = a >= attempts;
    if (!attempt.head_arrived) {
      std::string error = attempt.error.value_or("no response");
      if (last) return fail(fmt::format("Failed to fetch hash file from {}: {}", url, error));
      log::warn(kHashLogTarget, "Hash file fetch attempt {}/{} failed: {}, retrying...", a,
                attempts, error);
    } else if (attempt.head.status == 404) {
      return fail(fmt::format("Hash file not found at {}", url));
    } else if (!http::is_success(attempt.head.status)) {
      std::string status = http::status_display(attempt.head.status);
      if (last) return fail(fmt::format("Failed to fetch hash file: HTTP {}", status));
      log::warn(kHashLogTarget, "Hash file fetch attempt {}/{} failed with status {}, retrying...",
                a, attempts, status);
    } else {
      // Reading the body and parsing it are one step: either failure ends the check.
      if (attempt.error) return fail("Failed to parse hash file as JSON: " + *attempt.error);
      Json list = parse_file_list(attempt.body.view());
      if (list.is_discarded()) {
        std::string answered = attempt.head.url.empty() ? url : attempt.head.url;
        return fail("Failed to parse hash file as JSON: " + http::decode_error(answered));
      }
      return list;
    }
    std::this_thread::sleep_for(limits.first_retry_wait * (1 << (a - 1)));
  }
}

}  // namespace kavo::services
