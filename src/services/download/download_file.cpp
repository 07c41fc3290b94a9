#include "services/download/download_file.h"

#include <fmt/format.h>

#include <utility>

#include "core/log.h"
#include "http/errors.h"
#include "http/trusted_host.h"
#include "services/game_files/path_guard.h"
#include "state/download_state.h"

namespace kavo::services {
namespace {

constexpr std::string_view kTarget = kDownloadLogTarget;
constexpr std::string_view kFilesSegment = "/files/";

DownloadFailure cancelled() {
  return {"cancelled", ErrorClass::Cancelled};
}

ErrorClass class_of(http::SendFailure failure) {
  switch (failure) {
    case http::SendFailure::Cancelled:
      return ErrorClass::Cancelled;
    case http::SendFailure::Unreachable:
      return ErrorClass::Unreachable;
    case http::SendFailure::Refused:
      return ErrorClass::Fatal;
    default:
      return ErrorClass::Retryable;
  }
}

// A path the guard refuses stays refused however often it is tried; the file system may recover.
ErrorClass class_of(PathFailure failure) {
  switch (failure) {
    case PathFailure::Refused:
      return ErrorClass::Fatal;
    case PathFailure::System:
      break;
  }
  return ErrorClass::Retryable;
}

std::string size_mismatch(const FileInfo& file, uint64_t count) {
  return fmt::format("Download size mismatch for {}: expected {} bytes but got {} bytes", file.path,
                     file.size, count);
}

// A file that does not have the list's size is not kept.
void remove_incomplete(const GameFolder& game_folder, const FileInfo& file) {
  if (auto removed = remove_game_file(game_folder, file.path); !removed)
    log::warn(kTarget, "Failed to remove incomplete file: {}", removed.error().text);
}

}  // namespace

std::optional<size_t> find_files_segment(std::string_view url) {
  size_t at = url.find(kFilesSegment);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string url_head_before(std::string_view url, size_t position) {
  return std::string(url.substr(0, position));
}

std::string url_tail_from(std::string_view url, size_t position) {
  return std::string(url.substr(position));
}

std::string rewrite_download_url(std::string_view url) {
  auto at = find_files_segment(url);
  if (!at) return std::string(url);
  return url_head_before(url, *at) + url_tail_from(url, *at + kFilesSegment.size());
}

DownloadWriter::DownloadWriter(platform::OpenFile file) : file_(std::move(file)) {
  buffer_.reserve(kBufferSize);
}

Status DownloadWriter::put(std::string_view bytes) {
  if (Status put = file_.write_all(bytes); !put) return put;
  written_ += bytes.size();
  // What has piled up goes to the disk while the download goes on, so the run's closing sync
  // does not have to write a large file whole.
  if (written_ - handed_to_disk_ >= kWritebackStep) {
    file_.start_writeback(handed_to_disk_, written_ - handed_to_disk_);
    handed_to_disk_ = written_;
  }
  return {};
}

Status DownloadWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (Status put_buffer = put(buffer_); !put_buffer) return put_buffer;
    buffer_.clear();
  }
  // A chunk larger than the buffer goes straight through.
  if (bytes.size() >= kBufferSize) return put(bytes);
  buffer_.append(bytes);
  return {};
}

Status DownloadWriter::flush() {
  if (Status put_buffer = put(buffer_); !put_buffer) return put_buffer;
  buffer_.clear();
  // The file's tail, and the whole of a small file, is handed to the disk as soon as the file
  // is in, so that the run's closing sync finds only what the last files left.
  if (written_ > handed_to_disk_) {
    file_.start_writeback(handed_to_disk_, written_ - handed_to_disk_);
    handed_to_disk_ = written_;
  }
  return {};
}

DownloadWriter new_download_writer(platform::OpenFile file) {
  return DownloadWriter(std::move(file));
}

namespace {

// The address to fetch and the file to fetch it into.
struct Target {
  std::string url;
  DownloadWriter writer;
};

DownloadFailure path_failure(const PathError& error) {
  return DownloadFailure{error.text, class_of(error.kind)};
}

// Nothing is created for a file until its path and its address are both accepted, and the
// path's failure is the one told first. The opening refuses a path as the check does, so the
// path is checked on its own only when something failed.
std::expected<Target, DownloadFailure> open_target(const FileInfo& file,
                                                   const GameFolder& game_folder,
                                                   std::stop_token stop) {
  std::string url = rewrite_download_url(file.url);
  if (Status trusted = http::validate_url(url); !trusted) {
    if (auto target = check_file_path(game_folder, file.path); !target)
      return std::unexpected(path_failure(target.error()));
    return std::unexpected(DownloadFailure{trusted.error(), ErrorClass::Fatal});
  }
  // A cancel that is already known must not empty a file that is still good.
  if (stop.stop_requested()) return std::unexpected(cancelled());

  auto opened = open_game_file_for_write(game_folder, file.path, platform::OpenFor::WriteTruncate);
  if (!opened) {
    if (auto target = check_file_path(game_folder, file.path); !target)
      return std::unexpected(path_failure(target.error()));
    return std::unexpected(path_failure(opened.error()));
  }
  return Target{std::move(url), new_download_writer(std::move(*opened))};
}

// What one transfer learns on its way, read when it ends.
struct Transfer {
  const FileInfo& file;
  DownloadWriter& writer;
  std::stop_token stop;
  uint64_t count = 0;
  std::optional<uint16_t> bad_status;
  bool declared_empty = false;
  std::optional<DownloadFailure> sink_failure;
  bool too_long = false;

  // The status decides before a single byte is written: an error page is never game data.
  bool on_head(const http::ResponseHead& head) {
    if (head.status >= 400 && head.status <= 599) {
      bad_status = head.status;
      return false;
    }
    if (head.content_length == 0 && file.size != 0) {
      declared_empty = true;
      return false;
    }
    return true;
  }

  Status on_data(std::string_view chunk) {
    if (stop.stop_requested()) {
      sink_failure = cancelled();
      return fail(sink_failure->text);
    }
    // A body longer than the file is cut off at once: a broken server must not fill the disk.
    if (chunk.size() > file.size - count) {
      too_long = true;
      sink_failure =
          DownloadFailure{size_mismatch(file, count + chunk.size()), ErrorClass::Retryable};
      return fail(sink_failure->text);
    }
    if (Status put = writer.write(chunk); !put) {
      sink_failure = DownloadFailure{put.error(), ErrorClass::Retryable};
      return put;
    }
    count += chunk.size();
    state::add_downloaded_bytes(chunk.size());
    return {};
  }
};

// The file's end once the request has ended: its size, or why it is not kept.
Downloaded settle(Transfer& transfer, const http::Sent& sent, const GameFolder& game_folder) {
  const FileInfo& file = transfer.file;
  // Only the bytes of a kept file stay counted.
  auto take_back = [&] { state::subtract_downloaded_bytes(transfer.count); };

  if (!sent.head) {
    take_back();
    if (sent.failure == http::SendFailure::Sink && transfer.sink_failure) {
      if (transfer.too_long) {
        log::error(kTarget, "{}", transfer.sink_failure->text);
        remove_incomplete(game_folder, file);
      }
      return std::unexpected(std::move(*transfer.sink_failure));
    }
    if (sent.failure == http::SendFailure::Cancelled) return std::unexpected(cancelled());
    return std::unexpected(DownloadFailure{sent.head.error(), class_of(sent.failure)});
  }
  if (transfer.bad_status) {
    return std::unexpected(DownloadFailure{http::status_error(*transfer.bad_status, sent.head->url),
                                           classify_status(*transfer.bad_status)});
  }
  if (transfer.declared_empty) {
    return std::unexpected(DownloadFailure{
        fmt::format("Server returned empty file for {} (expected {} bytes)", file.path, file.size),
        ErrorClass::Retryable});
  }
  if (Status flushed = transfer.writer.flush(); !flushed) {
    take_back();
    return std::unexpected(DownloadFailure{flushed.error(), ErrorClass::Retryable});
  }
  if (transfer.count != file.size) {
    std::string text = size_mismatch(file, transfer.count);
    log::error(kTarget, "{}", text);
    take_back();
    remove_incomplete(game_folder, file);
    return std::unexpected(DownloadFailure{std::move(text), ErrorClass::Retryable});
  }
  log::info(kTarget, "File download completed: {}", file.path);
  return transfer.count;
}

}  // namespace

Downloaded download_file(const FileInfo& file, const http::Client& client,
                         const GameFolder& game_folder, std::stop_token stop) {
  state::set_current_download_file(file.path);
  auto target = open_target(file, game_folder, stop);
  if (!target) return std::unexpected(std::move(target.error()));
  log::info(kTarget, "Downloading file: {} ({} bytes)", file.path, file.size);

  Transfer transfer{.file = file, .writer = target->writer, .stop = stop};
  http::BodySink sink{
      .on_head = [&](const http::ResponseHead& head) { return transfer.on_head(head); },
      .on_data = [&](std::string_view chunk) { return transfer.on_data(chunk); }};
  http::Request request;
  request.url = target->url;
  http::Sent sent = http::send_classified(client, request, sink, stop);
  return settle(transfer, sent, game_folder);
}

}  // namespace kavo::services
