#include "headless/runner.h"

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "commands/dispatcher.h"
#include "kavolib/logger.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "startup/startup.h"
#include "state/download_state.h"

namespace kavo::headless {
namespace {

// Appends `value` as compact JSON. Texts from servers may hold bytes that are not UTF-8; they
// are replaced rather than failing.
void append_json(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Prints whole lines in the order they were produced, from whichever thread produced them. A
// line is made on its own thread and queued under one lock; a writer thread of its own hands
// what has queued to the output in one write and flushes it. A line alone goes out at once,
// while a burst (a file check's progress event per file, from every core) goes out in a few
// writes rather than one write and flush per line that every other thread waits behind.
//
// When the output fails (whatever read it has gone), `on_failed` runs once on the writer's
// thread, and every line from then on is dropped.
class LineWriter {
 public:
  LineWriter(std::ostream& out, std::function<void()> on_failed)
      : out_(out), on_failed_(std::move(on_failed)), writer_([this] { write_out(); }) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  // Everything queued is written before the writer ends.
  ~LineWriter() {
    {
      std::lock_guard guard(lock_);
      closing_ = true;
    }
    queued_.notify_one();
    writer_.join();
  }

  void print(const Json& line) {
    std::string text;
    append_json(text, line);
    text += '\n';
    print_text(text);
  }

  // `text` is one whole line or more, each ending in a newline.
  void print_text(std::string_view text) {
    bool was_empty = false;
    {
      // A reader that falls behind holds the producers back rather than the queue growing.
      std::unique_lock guard(lock_);
      drained_.wait(guard, [this] { return pending_.size() < kMaxPending || failed_; });
      if (failed_) return;
      was_empty = pending_.empty();
      pending_ += text;
    }
    // The writer waits only while nothing is queued; lines added behind others are taken with
    // them, so only the first wakes it (a wake-up per line would cost every producer a system
    // call).
    if (was_empty) queued_.notify_one();
  }

  bool failed() {
    std::lock_guard guard(lock_);
    return failed_;
  }

 private:
  void write_out() {
    std::string batch;
    std::unique_lock guard(lock_);
    while (true) {
      queued_.wait(guard, [this] { return !pending_.empty() || closing_; });
      if (pending_.empty()) return;
      batch.swap(pending_);
      guard.unlock();
      drained_.notify_all();
      out_.write(batch.data(), static_cast<std::streamsize>(batch.size()));
      out_.flush();
      batch.clear();
      if (!out_) {
        guard.lock();
        failed_ = true;
        pending_.clear();
        guard.unlock();
        drained_.notify_all();
        on_failed_();
        return;
      }
      guard.lock();
    }
  }

  static constexpr size_t kMaxPending = 1 << 20;

  std::mutex lock_;
  std::condition_variable queued_;
  std::condition_variable drained_;
  std::string pending_;
  bool closing_ = false;
  bool failed_ = false;
  std::ostream& out_;
  std::function<void()> on_failed_;
  std::thread writer_;  // last: it starts once everything it uses is there
};

class PrintedEvents final : public bridge::EventSink {
 public:
  explicit PrintedEvents(LineWriter& writer) : writer_(writer) {}

  // The line {"event":..,"payload":..} is written as its two members, without making a
  // document of it first: a file check sends one per file.
  void emit(std::string_view event, Json payload) override {
    std::string text = R"({"event":)";
    append_json(text, Json(event));
    text += R"(,"payload":)";
    append_json(text, payload);
    text += "}\n";
    writer_.print_text(text);
  }

 private:
  LineWriter& writer_;
};

// Counts the calls that have not answered yet, so the end of input can wait for them.
class Outstanding {
 public:
  void add() {
    std::lock_guard guard(lock_);
    ++count_;
  }
  void done() {
    std::lock_guard guard(lock_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [&] { return count_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  int count_ = 0;
};

Json answer_line(const Json& id, const bridge::Answer& answer) {
  Json line = Json::object();
  line["id"] = id;
  if (answer)
    line["ok"] = *answer;
  else
    line["err"] = answer.error();
  return line;
}

void handle_line(const std::string& text, LineWriter& writer, Outstanding& outstanding,
                 commands::CommandContext& context) {
  Result<Json> parsed = parse_json(text);
  if (!parsed) {
    writer.print(
        answer_line(nullptr, fail("expected one JSON object per line: " + parsed.error())));
    return;
  }
  Json& request = *parsed;
  if (!request.is_object()) {
    // The line may carry a password or a token: name its kind, never echo it.
    writer.print(answer_line(nullptr, fail(std::string("expected one JSON object per line, got ") +
                                           request.type_name())));
    return;
  }
  Json id = request.contains("id") ? request["id"] : Json(nullptr);
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    writer.print(answer_line(id, fail("the request has no \"cmd\" text")));
    return;
  }
  Json args = request.contains("args") ? std::move(request["args"]) : Json(nullptr);
  outstanding.add();
  bridge::Reply reply(cmd->get<std::string>(), [&writer, &outstanding, id](bridge::Answer a) {
    writer.print(answer_line(id, a));
    outstanding.done();
  });
  commands::dispatch_command(cmd->get<std::string>(), args, context, std::move(reply));
}

}  // namespace

int run_headless(std::istream& in, std::ostream& out) {
  // Reading must never flush the output: answers and events are written whole by the writer's
  // own thread, and a flush from the reading thread beside it would write a line twice or run
  // two lines together.
  in.tie(nullptr);
  Outstanding outstanding;
  // Nobody reads the answers any more: a download in flight is cancelled, and once every call
  // has ended (a download's files made durable, the file cache saved) the runner ends, even
  // while its input stays open.
  auto output_failed = [&outstanding] {
    std::fputs("kavo-launcher-headless: the output was closed; running work is cancelled\n",
               stderr);
    state::request_download_cancel();
    outstanding.wait_idle();
    platform::end_process_now(kOutputClosedExitCode);
  };
  LineWriter writer(out, output_failed);
  PrintedEvents events(writer);
  std::shared_ptr<state::GameState> game_state = startup::create_game_state();
  commands::CommandContext context{events, game_state.get()};
  std::string text;
  while (std::getline(in, text)) {
    // Once the output has failed, nothing more is started.
    if (writer.failed()) break;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    handle_line(text, writer, outstanding, context);
  }
  outstanding.wait_idle();
  runtime::shutdown();
  return 0;
}

int headless_main(int argc, char* const* argv) {
  std::optional<std::string> deep_link = startup::take_deep_link_arguments(argc, argv);
  // A reader that goes away must not end the process in the middle of a download: the failed
  // write is seen and handled instead.
  platform::ignore_broken_pipes();
  std::ios::sync_with_stdio(false);
  if (!kavolib::register_logger()) {
    std::cerr << "Failed to set logger\n";
    return 1;
  }
  startup::keep_deep_link(std::move(deep_link));
  return run_headless(std::cin, std::cout);
}

}  // namespace kavo::headless
