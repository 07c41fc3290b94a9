// The window layer on its own (frames, the private folder, a window with peers, posted and
// sent messages, limits) and the child-process layer.

#include "platform/window_messages.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/engine_env.h"
#include "platform/process.h"
#include "platform/window_wire.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"

namespace kavo::platform {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;
namespace fs = std::filesystem;

// A bound against a hang only: every wait below ends as soon as its answer is in.
const auto kWait = kavo::testing::scaled(20s);

TEST(WindowWire, HeadersRoundTripAndBadOnesAreRefused) {
  wire::HeaderBytes bytes = wire::encode_header(
      {.kind = wire::FrameKind::CopyData, .sequence = 7, .length = 3, .value = 1021, .window = 9});
  std::string_view view(bytes.data(), bytes.size());
  EXPECT_EQ(view.substr(0, 8), std::string_view("KQMW\x01\x00\x01\x00", 8));
  Result<wire::FrameHeader> header = wire::decode_header(view);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->sequence, 7u);
  EXPECT_EQ(header->length, 3u);
  EXPECT_EQ(header->value, 1021u);
  EXPECT_EQ(header->window, 9u);

  wire::HeaderBytes reply = wire::encode_reply(7, -1, 0);
  EXPECT_EQ(static_cast<std::int64_t>(wire::decode_header({reply.data(), reply.size()})->value),
            -1);

  struct Case {
    const char* name;
    std::size_t at;
    char byte;
    const char* error;
  };
  const std::vector<Case> refused = {
      {"magic", 0, 'X', "bad magic"},
      {"version", 4, 2, "unknown version 2"},
      {"kind", 6, 3, "unknown kind 3"},
      {"longer than 1 MiB", 14, 0x10, "frame of 1048608 bytes is longer than 1048576"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    wire::HeaderBytes bad = wire::encode_header({});
    bad[c.at] = c.byte;
    EXPECT_EQ(wire::decode_header({bad.data(), bad.size()}).error(), c.error);
  }
  wire::HeaderBytes longest = wire::encode_header({.length = wire::kMaxPayloadBytes});
  EXPECT_TRUE(wire::decode_header({longest.data(), longest.size()}));
  wire::HeaderBytes reply_payload =
      wire::encode_header({.kind = wire::FrameKind::Reply, .length = 1});
  EXPECT_EQ(wire::decode_header({reply_payload.data(), 32}).error(), "reply with a payload");
}

class WindowFolderTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", temp_.path().c_str()};
  fs::path folder_ = temp_ / "kavo-launcher";
};

std::int64_t answer_with_size(WindowHandle, std::uint32_t message, std::uint64_t,
                              const CopyData* data) {
  return message == WM_COPYDATA ? static_cast<std::int64_t>(data->payload.size()) + 1 : 0;
}

TEST_F(WindowFolderTest, IsMadePrivateAndAnUnsafeOneIsRefused) {
  ASSERT_TRUE(register_class("TEST_CLASS", answer_with_size));
  EXPECT_FALSE(register_class("TEST_CLASS", answer_with_size));
  EXPECT_TRUE(class_exists("TEST_CLASS"));
  EXPECT_EQ(window_folder(), folder_);

  Result<WindowHandle> window = create_window("TEST_CLASS", "T");
  ASSERT_TRUE(window) << window.error();
  struct stat info {};
  ASSERT_EQ(::lstat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  fs::path socket = folder_ / fmt::format("TEST_CLASS.T.{}.{}", ::getpid(), *window);
  EXPECT_TRUE(fs::is_socket(socket));
  EXPECT_FALSE(unregister_class("TEST_CLASS")) << "a window of the class exists";
  EXPECT_TRUE(destroy_window(*window));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(destroy_window(*window));
  EXPECT_TRUE(unregister_class("TEST_CLASS"));
  EXPECT_FALSE(create_window("TEST_CLASS", "T"));
  ASSERT_TRUE(register_class("TEST_CLASS", answer_with_size));

  fs::permissions(folder_, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_NE(create_window("TEST_CLASS", "T").error().find("is open to other users"),
            std::string::npos);
  fs::remove(folder_);
  fs::create_directory_symlink(temp_ / "elsewhere", folder_);
  fs::create_directory(temp_ / "elsewhere");
  EXPECT_NE(create_window("TEST_CLASS", "T").error().find("is not a folder"), std::string::npos);
  fs::remove(folder_);
  testing::write_file(folder_, "a file");
  EXPECT_NE(create_window("TEST_CLASS", "T").error().find("is not a folder"), std::string::npos);
}

// A window of a class of its own on a thread of its own, running its loop until WM_USER + 1 is
// posted.
class LoopThread {
 public:
  explicit LoopThread(WindowProc procedure) {
    static std::atomic<int> classes = 0;
    class_name_ = fmt::format("LOOP_CLASS_{}", classes++);
    register_class(class_name_, procedure);
    thread_ = std::jthread([this] {
      Result<WindowHandle> window = create_window(class_name_, "LOOP");
      ready_.set_value(window ? *window : 0);
      if (!window) return;
      Message message;
      while (get_message(message) == 1) {
        if (message.message == WM_USER + 1) break;
        posted_.push_back(message);
        dispatch_message(message);
      }
      destroy_window(*window);
    });
    handle_ = ready_.get_future().get();
  }
  ~LoopThread() {
    post_message(handle_, WM_USER + 1, 0);
    thread_.join();
  }
  WindowHandle handle() const { return handle_; }
  fs::path socket() const {
    return window_folder() / fmt::format("{}.LOOP.{}.{}", class_name_, ::getpid(), handle_);
  }
  std::vector<Message> posted_;

 private:
  std::string class_name_;
  std::promise<WindowHandle> ready_;
  WindowHandle handle_ = 0;
  std::jthread thread_;
};

TEST_F(WindowFolderTest, AWindowAnswersItsPeersAndTakesPostedMessages) {
  LoopThread loop(answer_with_size);
  ASSERT_NE(loop.handle(), 0u);
  EXPECT_TRUE(is_window(loop.handle()));
  EXPECT_EQ(window_process_id(loop.handle()), static_cast<std::uint32_t>(::getpid()));
  Result<BridgeClient> a = BridgeClient::connect(loop.socket());
  Result<BridgeClient> b = BridgeClient::connect(loop.socket());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->send(1, "abc", kWait), 4);
  EXPECT_EQ(*b->send(1, "", kWait), 1);
  std::string most(wire::kMaxPayloadBytes, 'x');
  EXPECT_EQ(*a->send(9, most, kWait), static_cast<std::int64_t>(most.size()) + 1);

  EXPECT_TRUE(post_message(loop.handle(), WM_USER + 7, 42));
  EXPECT_FALSE(post_message(loop.handle() + 1000, WM_USER + 7, 0)) << "no such window";
  EXPECT_EQ(window_process_id(loop.handle() + 1000), 0u);
  EXPECT_EQ(send_copy_data(loop.handle() + 1000, loop.handle(), {1, ""}, 1s), 0)
      << "a send to a window that does not exist answers 0 at once";
}

// Answers each copy-data message by sending the peer a message of its own and returning the
// peer's result: what the bridge does for every request.
std::atomic<WindowHandle> g_last_peer{0};
// How long the window waits for a peer's answer: long enough for a peer that answers on a
// loaded machine, and what a peer that never answers costs the test.
const auto kPeerAnswerLimit = kavo::testing::scaled(2s);
std::int64_t ask_back(WindowHandle window, std::uint32_t message, std::uint64_t peer,
                      const CopyData* data) {
  if (message != WM_COPYDATA) return 0;
  g_last_peer = peer;
  if (data->id == 99) return 1;  // a notice: no answer
  return 10 + send_copy_data(peer, window, {data->id + 1, data->payload}, kPeerAnswerLimit);
}

TEST_F(WindowFolderTest, ASendWaitsForThePeerAndGivesUpOnOneThatNeverAnswers) {
  LoopThread loop(ask_back);
  Result<BridgeClient> good = BridgeClient::connect(loop.socket());
  Result<BridgeClient> hung = BridgeClient::connect(loop.socket());
  ASSERT_TRUE(good && hung);
  EXPECT_EQ(*good->send(1, "hi", kWait), 11) << "the window got the peer's 1 for its message";
  ASSERT_NE(good->last(2), nullptr);
  EXPECT_EQ(good->last(2)->payload, "hi");
  EXPECT_EQ(good->last(2)->window, loop.handle()) << "the launcher names its own window";
  EXPECT_EQ(window_process_id(g_last_peer), static_cast<std::uint32_t>(::getpid()));

  hung->set_answering(false);
  auto started = std::chrono::steady_clock::now();
  // Its send counts as 0 and the peer is cut off, so its own request is never replied to.
  Result<std::int64_t> cut_off = hung->send(3, "", kWait);
  ASSERT_FALSE(cut_off);
  EXPECT_EQ(cut_off.error(), "closed");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPeerAnswerLimit);
  EXPECT_EQ(*good->send(5, "", kWait), 11) << "other peers are served afterwards";

  // From another thread: the window's thread reads the reply and hands it over.
  Result<BridgeClient> third = BridgeClient::connect(loop.socket());
  ASSERT_EQ(*third->send(99, "", kWait), 1);
  WindowHandle peer = g_last_peer;
  std::future<std::int64_t> sent = std::async(std::launch::async, [&] {
    return send_copy_data(peer, loop.handle(), {6, "x"}, kWait);
  });
  ASSERT_TRUE(third->wait_for(6, kWait));
  EXPECT_EQ(sent.get(), 1);
}

TEST_F(WindowFolderTest, PeersThatBreakTheRulesAreDisconnectedAlone) {
  WindowLimits limits;
  limits.max_peers = 3;
  limits.max_queued_messages_per_peer = 4;
  set_window_limits(limits);
  LoopThread loop(answer_with_size);
  Result<BridgeClient> fine = BridgeClient::connect(loop.socket());
  ASSERT_TRUE(fine);

  struct Case {
    const char* name;
    std::string bytes;
  };
  wire::HeaderBytes huge = wire::encode_header({.length = 2u << 20});
  std::string bad_magic = wire::encode_copy_data(1, 1, 0, "");
  bad_magic[0] = 'X';
  std::string bad_version = wire::encode_copy_data(1, 1, 0, "");
  bad_version[4] = 9;
  std::string flood;
  for (int i = 0; i < 10; ++i) flood += wire::encode_copy_data(1, 99, 0, "");
  const std::vector<Case> cases = {
      {"2 MiB length", std::string(huge.data(), huge.size())},
      {"bad magic", bad_magic},
      {"unknown version", bad_version},
      {"more queued than allowed", flood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BridgeClient> rogue = BridgeClient::connect(loop.socket());
    ASSERT_TRUE(rogue);
    ASSERT_TRUE(rogue->write_raw(c.bytes));
    EXPECT_TRUE(rogue->closed_within(kWait));
    EXPECT_EQ(*fine->send(1, "", kWait), 1);
  }

  Result<BridgeClient> second = BridgeClient::connect(loop.socket());
  Result<BridgeClient> third = BridgeClient::connect(loop.socket());
  Result<BridgeClient> fourth = BridgeClient::connect(loop.socket());
  ASSERT_TRUE(second && third && fourth);
  EXPECT_EQ(*second->send(1, "", kWait), 1);
  EXPECT_EQ(*third->send(1, "", kWait), 1);
  EXPECT_TRUE(fourth->closed_within(kWait)) << "one peer more than allowed";
  set_window_limits(WindowLimits{});
}

TEST_F(WindowFolderTest, DestroyingTheWindowDisconnectsItsPeers) {
  Result<BridgeClient> client = [&] {
    LoopThread loop(answer_with_size);
    Result<BridgeClient> connected = BridgeClient::connect(loop.socket());
    EXPECT_EQ(*connected->send(1, "", kWait), 1);
    return connected;
  }();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->closed_within(kWait));
  EXPECT_TRUE(fs::is_empty(folder_)) << "the socket is gone";
}

// Like ask_back, with a wait for the peer's answer far longer than any test's bound: a peer
// that never answers holds its send as long as the test runs.
std::int64_t ask_back_patiently(WindowHandle window, std::uint32_t message, std::uint64_t peer,
                                const CopyData* data) {
  if (message != WM_COPYDATA) return 0;
  return 10 + send_copy_data(peer, window, {data->id + 1, data->payload}, 10 * kWait);
}

TEST_F(WindowFolderTest, PeersThatNeverAnswerHoldUpNobodyElse) {
  LoopThread loop(ask_back_patiently);
  // Five peers ask, get the window's message and never answer it: five sends wait at once.
  std::vector<BridgeClient> silent;
  for (int i = 0; i < 5; ++i) {
    Result<BridgeClient> peer = BridgeClient::connect(loop.socket());
    ASSERT_TRUE(peer);
    peer->set_answering(false);
    ASSERT_TRUE(peer->write_raw(wire::encode_copy_data(1, 1, 0, "")));
    ASSERT_TRUE(peer->wait_for(2, kWait));
    silent.push_back(std::move(*peer));
  }
  // Another peer, new or connected before, is served meanwhile, and so is a send to it from
  // another thread.
  Result<BridgeClient> good = BridgeClient::connect(loop.socket());
  ASSERT_TRUE(good);
  EXPECT_EQ(*good->send(1, "hi", kWait), 11);
  EXPECT_EQ(*good->send(5, "", kWait), 11);
  for (BridgeClient& peer : silent) peer.hang_up();
  // Their sends end with their connections: each counts the peer's answer as 0.
  EXPECT_TRUE(silent.front().closed_within(kWait));
}

TEST_F(WindowFolderTest, ConnectionsThatNeverSpeakGiveTheirPlacesUp) {
  WindowLimits limits;
  limits.identify_timeout = 200ms;
  set_window_limits(limits);
  LoopThread loop(answer_with_size);
  Result<BridgeClient> early = BridgeClient::connect(loop.socket());
  ASSERT_TRUE(early);
  EXPECT_EQ(*early->send(1, "", kWait), 1) << "it has spoken: it keeps its place";

  // As many connections as a window takes, none of which ever sends a whole frame (one sends
  // half a header): they are closed once their time to speak has passed.
  std::vector<BridgeClient> mute;
  for (std::size_t i = 1; i < limits.max_peers; ++i) {
    Result<BridgeClient> peer = BridgeClient::connect(loop.socket());
    ASSERT_TRUE(peer);
    mute.push_back(std::move(*peer));
  }
  ASSERT_TRUE(mute.back().write_raw(wire::encode_copy_data(1, 1, 0, "").substr(0, 16)));
  ASSERT_TRUE(mute.front().closed_within(kWait));
  for (BridgeClient& peer : mute) EXPECT_TRUE(peer.closed_within(kWait));

  Result<BridgeClient> game = BridgeClient::connect(loop.socket());
  ASSERT_TRUE(game);
  EXPECT_EQ(*game->send(1, "ab", kWait), 3) << "a place is free again";
  EXPECT_EQ(*early->send(1, "abc", kWait), 4);
  set_window_limits(WindowLimits{});
}

// Runs `script` in /bin/sh -c, with `args` after it, and answers its exit code. The shell is
// held at its start, reading a FIFO until this side writes a line to it, so the look at the
// running child sees it running however late the machine schedules this thread.
Result<std::uint32_t> run_to_end(const std::string& script, std::vector<std::string> args = {}) {
  testing::TempDir temp;
  const fs::path gate = temp / "gate";
  if (::mkfifo(gate.c_str(), 0600) != 0) return fail("mkfifo failed");
  // Opened for reading and writing, so the open neither waits for the shell nor ends the line
  // it reads before it arrives; it stays open until the shell has ended.
  const int gate_fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  if (gate_fd < 0) return fail("open failed");
  args.insert(args.begin(), {"-c", "read held < '" + gate.string() + "'; " + script});
  Result<ChildProcess> child = spawn_process("/bin/sh", args);
  if (!child) {
    ::close(gate_fd);
    return fail(child.error());
  }
  ChildProcess process = std::move(*child);
  std::uint32_t pid = process.pid();
  EXPECT_FALSE(child_has_ended(pid)) << "held at its start";
  EXPECT_EQ(::write(gate_fd, "\n", 1), 1);
  auto waited = asio::co_spawn(runtime::workers(), process.wait_for_exit(), asio::use_future);
  Result<std::uint32_t> code = waited.get();
  ::close(gate_fd);
  EXPECT_TRUE(child_has_ended(pid)) << "ended, not yet reaped";
  process.reap();
  EXPECT_TRUE(child_has_ended(pid)) << "reaped: no child of ours any more";
  return code;
}

TEST(ChildProcess, GetsTheEnvironmentWithoutTheEnginesVariables) {
  // A variable the user gave stays as it is, and is passed on like any other.
  ASSERT_EQ(::setenv("KAVO_TEST_GIVEN", "given", 1), 0);
  ASSERT_EQ(::setenv("KAVO_TEST_ENGINE_ONLY_NOT", "kept", 1), 0);
  set_engine_variable("KAVO_TEST_GIVEN", "engine");
  set_engine_variable("KAVO_TEST_ENGINE_ONLY", "1");
  EXPECT_STREQ(std::getenv("KAVO_TEST_GIVEN"), "given");
  EXPECT_STREQ(std::getenv("KAVO_TEST_ENGINE_ONLY"), "1") << "this process and the engine have it";
  EXPECT_EQ(std::ranges::count(engine_variables(), "KAVO_TEST_ENGINE_ONLY"), 1);
  EXPECT_EQ(std::ranges::count(engine_variables(), "KAVO_TEST_GIVEN"), 0);

  EXPECT_EQ(run_to_end("[ -z \"${KAVO_TEST_ENGINE_ONLY+set}\" ] && "
                       "[ \"$KAVO_TEST_GIVEN\" = given ] && "
                       "[ \"$KAVO_TEST_ENGINE_ONLY_NOT\" = kept ]"),
            0u)
      << "the started program has the user's variables and none of the engine's";
  ::unsetenv("KAVO_TEST_GIVEN");
  ::unsetenv("KAVO_TEST_ENGINE_ONLY_NOT");
}

TEST(ChildProcess, StartsWithoutAShellAndReportsHowItEnded) {
  EXPECT_EQ(run_to_end("exit 3"), 3u);
  EXPECT_EQ(run_to_end("kill -TERM $$"), 128u + 15u);
  EXPECT_EQ(run_to_end("exit 0", {"ignored; exit 9"}), 0u) << "an argument stays one argument";
  testing::TempDir temp;
  EXPECT_EQ(spawn_process(temp / "missing", {}).error(), "No such file or directory");
  EXPECT_EQ(spawn_process(temp.path(), {}).error(), "Permission denied");
  testing::write_file(temp / "plain", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(spawn_process(temp / "plain", {}).error(), "Permission denied");
  EXPECT_TRUE(child_has_ended(1)) << "not a child of ours";
}

}  // namespace
}  // namespace kavo::platform
