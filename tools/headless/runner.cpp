#include "headless/runner.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "commands/dispatcher.h"
#include "kavolib/logger.h"
#include "runtime/runtime.h"
#include "startup/startup.h"

namespace kavo::headless {
namespace {

// Prints whole lines under one lock, so answers and events appear in the order they were
// produced, from whichever thread produced them.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}

  void print(const Json& line) {
    // Texts from servers may hold bytes that are not UTF-8; replace them rather than fail.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard guard(lock_);
    out_ << text << '\n';
    out_.flush();
  }

 private:
  std::mutex lock_;
  std::ostream& out_;
};

class PrintedEvents final : public bridge::EventSink {
 public:
  explicit PrintedEvents(LineWriter& writer) : writer_(writer) {}

  void emit(std::string_view event, Json payload) override {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = std::move(payload);
    writer_.print(line);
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
  // Reading must never flush the output: answers and events are written whole, under the
  // writer's lock, from any thread, and a flush from the reading thread outside that lock
  // would write a line twice or run two lines together.
  in.tie(nullptr);
  LineWriter writer(out);
  PrintedEvents events(writer);
  std::shared_ptr<state::GameState> game_state = startup::create_game_state();
  commands::CommandContext context{events, game_state.get()};
  Outstanding outstanding;
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    handle_line(text, writer, outstanding, context);
  }
  outstanding.wait_idle();
  runtime::shutdown();
  return 0;
}

int headless_main(int argc, char* const* argv) {
  std::ios::sync_with_stdio(false);
  if (!kavolib::register_logger()) {
    std::cerr << "Failed to set logger\n";
    return 1;
  }
  startup::keep_deep_link_argument(argc, argv);
  return run_headless(std::cin, std::cout);
}

}  // namespace kavo::headless
