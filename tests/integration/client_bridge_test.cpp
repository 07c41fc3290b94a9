// The launcher window against game clients that behave and clients that do not: answers from
// the asking process's credentials, every message id, a client that never answers, broken
// frames, a peer of another user, and the window's own life.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>

#include "integration/game_fixture.h"
#include "kavolib/game/window.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/window_wire.h"
#include "support/bridge_client.h"
#include "support/process.h"

namespace kavo::testing {
namespace {

using kavolib::CredentialsWriter;
using kavolib::game::hex_bytes;
using kavolib::game::WM_GAME_EXITED;

// The launcher window on a thread of its own, as a launch starts it; closed as the last game's
// end closes it.
class LauncherWindow {
 public:
  LauncherWindow() {
    std::size_t loops = log_count("Entering message loop");
    thread_ = std::jthread([ready = ready_] { kavolib::game::run_launcher_window(ready); });
    ready_ok_ = ready_->future().get();
    // Its last line before it waits for messages, so a test's lines start after it.
    while (ready_ok_ && log_count("Entering message loop") == loops)
      std::this_thread::sleep_for(1ms);
    std::lock_guard guard(kavolib::game::WINDOW_HANDLE().lock);
    handle_ = kavolib::game::WINDOW_HANDLE().value.value_or(0);
  }
  ~LauncherWindow() { close(); }
  void close() {
    if (!thread_.joinable()) return;
    platform::post_message(handle_, WM_GAME_EXITED, 0);
    thread_.join();
  }
  bool ready() const { return ready_ok_; }
  platform::WindowHandle handle() const { return handle_; }

 private:
  std::shared_ptr<kavolib::game::WindowReady> ready_ =
      std::make_shared<kavolib::game::WindowReady>();
  bool ready_ok_ = false;
  platform::WindowHandle handle_ = 0;
  std::jthread thread_;
};

class ClientBridgeTest : public BridgeFixture {
 protected:
  BridgeClient connect() {
    Result<fs::path> socket = BridgeClient::find_window(::getpid());
    EXPECT_TRUE(socket) << socket.error();
    Result<BridgeClient> client = BridgeClient::connect(*socket);
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
  }
  const std::uint32_t pid_ = static_cast<std::uint32_t>(::getpid());
};

TEST_F(ClientBridgeTest, AnswersFromTheCredentialsOfTheAskingProcess) {
  LauncherWindow window;
  ASSERT_TRUE(window.ready());
  EXPECT_TRUE(log_has(fmt::format("INFO - Window created with HWND: {:#x}", window.handle())));
  BridgeClient client = connect();

  kavolib::store_credentials(pid_, {.account_name = "\xF0\x9F\x98\x80"
                                                    "4711",
                                    .session_ticket = std::string("T\0\xFFx", 4)});
  EXPECT_EQ(client.send(1, "ignored", kWait), 1);
  ASSERT_NE(client.last(2), nullptr);
  EXPECT_EQ(hex_bytes(client.last(2)->payload), "3D D8 00 DE 34 00 37 00 31 00 31 00");
  EXPECT_EQ(client.last(2)->window, window.handle());
  EXPECT_EQ(client.send(3, "", kWait), 1);
  EXPECT_EQ(client.last(4)->payload, std::string("T\0\xFFx", 4)) << "the ticket's bytes as stored";
  EXPECT_TRUE(log_has(
      fmt::format("INFO - Account Name Request from PID {} - found per-PID credentials", pid_)));
  EXPECT_TRUE(log_has(
      fmt::format("INFO - Session Ticket Request from PID {} - found per-PID credentials", pid_)));
  EXPECT_TRUE(log_has("INFO - Sending response message - Event: 2, Payload length: 12"));

  // A process the launcher did not start (or whose game has ended) gets empty answers.
  kavolib::remove_credentials(pid_);
  EXPECT_EQ(client.send(1, "", kWait), 1);
  EXPECT_EQ(client.last(2)->payload, "");
  EXPECT_EQ(client.send(3, "", kWait), 1);
  EXPECT_EQ(client.last(4)->payload, "");
  EXPECT_TRUE(log_has(fmt::format(
      "ERROR - Account Name Request from PID {} - NO credentials found! This is a bug.", pid_)));
  EXPECT_TRUE(log_has(fmt::format(
      "ERROR - Session Ticket Request from PID {} - NO credentials found! This is a bug.", pid_)));
}

TEST_F(ClientBridgeTest, EveryMessageIsLoggedHandledAndAnsweredWith1) {
  LauncherWindow window;
  BridgeClient client = connect();
  struct Case {
    std::uint64_t id;
    std::string payload;
    std::vector<std::string> lines;  // expected after the three lines every message gets
  };
  const std::vector<Case> cases = {
      {7,
       "",
       {"INFO - Entered the lobby", "INFO - Sending response message - Event: 8, Payload length: 0",
        "INFO - SendMessageW result: 1", "INFO - EnteredLobby (1004)"}},
      {7,
       "\xFF\xFE\x41",
       {"INFO - Entered the world: \xEF\xBF\xBD\xEF\xBF\xBD\x41",
        "INFO - Sending response message - Event: 8, Payload length: 3",
        "INFO - SendMessageW result: 1"}},
      {1000, "", {"INFO - Game started"}},
      {1001, "", {"INFO - Game event 1001 received"}},
      {1004, std::string("\x0A\xFF\x00", 3), {"INFO - Game event 1004 received"}},
      {1016, "", {"INFO - Game event 1016 received"}},
      {1017, "", {"INFO - Unhandled event ID: 1017"}},
      {1019, "", {"INFO - Unhandled event ID: 1019"}},
      {1022, "", {"INFO - Unhandled event ID: 1022"}},
      {2, "", {"INFO - Unhandled event ID: 2"}},
      {8, "", {"INFO - Unhandled event ID: 8"}},
      {1020, "", {"INFO - Game ended"}},
      {1021, "", {"ERROR - Game crash detected"}},
      {~0ull, "", {"INFO - Unhandled event ID: 18446744073709551615"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::size_t before = log_lines().size();
    kavolib::game::GAME_ENDED_FLAG().store(false);
    EXPECT_EQ(client.send(c.id, c.payload, kWait), 1);
    std::vector<std::string> lines = log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> want = {"INFO - Received WM_COPYDATA message",
                                     fmt::format("INFO - Event ID: {}", c.id),
                                     "INFO - Payload (hex): " + hex_bytes(c.payload)};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, want);
    EXPECT_EQ(kavolib::game::GAME_ENDED_FLAG().load(), c.id == 1020 || c.id == 1021);
  }
  EXPECT_EQ(client.received().size(), 2u) << "only the lobby and the world are answered";
  EXPECT_EQ(client.received()[0].payload, "");
  EXPECT_EQ(client.received()[1].payload, "\xFF\xFE\x41");
  EXPECT_TRUE(log_has("INFO - Payload (hex): 0A FF 00"));
}

TEST_F(ClientBridgeTest, AServerListRequestWithoutAServiceIsDropped) {
  LauncherWindow window;
  BridgeClient client = connect();
  EXPECT_EQ(client.send(5, "", kWait), 1);
  // A later request answered on the same connection: a list sent for the first would be in by
  // the time its answer is.
  EXPECT_EQ(client.send(1, "", kWait), 1);
  ASSERT_NE(client.last(2), nullptr);
  EXPECT_EQ(client.last(6), nullptr);
}

TEST_F(ClientBridgeTest, AClientThatNeverAnswersIsCutOffAfterOneTimeout) {
  kavolib::game::GameLimits limits;
  limits.send_timeout = 1000ms;
  kavolib::game::set_game_limits(limits);
  LauncherWindow window;
  BridgeClient hung = connect();
  BridgeClient other = connect();
  hung.set_answering(false);
  // Eight requests at once, each to be answered by a send that the client never replies to.
  std::string eight;
  for (std::uint32_t sequence = 1; sequence <= 8; ++sequence)
    eight += platform::wire::encode_copy_data(sequence, 7, 0, "");
  ASSERT_TRUE(hung.write_raw(eight));
  ASSERT_TRUE(wait_for_log("Sending response message - Event: 8", kWait));
  EXPECT_EQ(other.send(1000, "", kWait), 1);
  EXPECT_TRUE(hung.closed_within(kWait)) << "cut off after its first timeout";
  window.close();  // once every call of the procedure has returned
  EXPECT_EQ(log_count("INFO - SendMessageW result: 0"), 1u);
  EXPECT_EQ(log_count("INFO - Event ID: 7"), 1u) << "the rest of its requests were discarded";
  kavolib::game::set_game_limits({});
}

TEST_F(ClientBridgeTest, ClientsThatNeverAnswerHoldUpNoOtherGame) {
  kavolib::game::GameLimits limits;
  limits.send_timeout = 10 * kWait;  // longer than the test may last
  kavolib::game::set_game_limits(limits);
  LauncherWindow window;
  BridgeClient game = connect();
  // Five clients enter a world and never answer the launcher's answer: five sends wait.
  std::vector<BridgeClient> hung;
  for (int i = 0; i < 5; ++i) {
    hung.push_back(connect());
    hung.back().set_answering(false);
    ASSERT_TRUE(hung.back().write_raw(platform::wire::encode_copy_data(1, 7, 0, "world")));
    ASSERT_TRUE(hung.back().wait_for(8, kWait));
  }
  // Meanwhile a game, connected before them or after, gets its ticket at once.
  kavolib::store_credentials(pid_, {.account_name = "4711", .session_ticket = "TICKET"});
  BridgeClient late = connect();
  for (BridgeClient* asking : {&game, &late}) {
    EXPECT_EQ(asking->send(3, "", kWait), 1);
    ASSERT_NE(asking->last(4), nullptr);
    EXPECT_EQ(asking->last(4)->payload, "TICKET");
  }
  kavolib::remove_credentials(pid_);
  EXPECT_EQ(log_count("INFO - SendMessageW result: 1"), 2u);
  // A client that goes ends its own send, with 0.
  for (BridgeClient& client : hung) client.hang_up();
  for (BridgeClient& client : hung) EXPECT_TRUE(client.closed_within(kWait));
  window.close();
  EXPECT_EQ(log_count("INFO - SendMessageW result: 0"), 5u);
  kavolib::game::set_game_limits({});
}

TEST_F(ClientBridgeTest, PeersThatHangUpLeaveNothingQueuedAndAWindowQueuesWithinItsCap) {
  kavolib::game::GameLimits limits;
  limits.send_timeout = 10 * kWait;  // a client that does not answer holds its own send throughout
  kavolib::game::set_game_limits(limits);
  LauncherWindow window;

  // A client enters a world and does not answer the launcher's answer, which holds its
  // messages, then sends 63 notices of 64 KiB (with the request, all one client may queue).
  std::string burst = platform::wire::encode_copy_data(1, 7, 0, "world");
  for (std::uint32_t sequence = 2; sequence <= 64; ++sequence)
    burst += platform::wire::encode_copy_data(sequence, 1017, 0, std::string(64 << 10, 'x'));
  const std::size_t held_bytes = std::size_t{63} * (64 << 10) + 5;
  auto wait_until = [](auto done) {
    auto give_up = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return done();
  };
  auto holding = [&] {
    BridgeClient client = connect();
    client.set_answering(false);
    (void)client.write_raw(burst);  // the window may cut it off first (its cap)
    return client;
  };
  // Clients that hang up so: what they sent goes with them.
  for (int i = 0; i < 20; ++i) holding();
  ASSERT_TRUE(wait_until([&] { return platform::window_peer_count(window.handle()) == 0; }));
  EXPECT_EQ(platform::window_queued_bytes(window.handle()), 0u);
  EXPECT_EQ(log_count("INFO - Event ID: 1017"), 0u);

  // Clients that stay share the window's cap: the heaviest are cut off until the rest fits.
  const std::size_t cap = platform::WindowLimits{}.max_queued_bytes_per_window;
  ASSERT_EQ(cap, std::size_t{8} << 20);
  std::vector<BridgeClient> staying;
  for (int i = 0; i < 3; ++i) staying.push_back(holding());
  ASSERT_TRUE(wait_until([&] {
    return platform::window_peer_count(window.handle()) == 2 &&
           platform::window_queued_bytes(window.handle()) == 2 * (held_bytes - 5);
  })) << platform::window_peer_count(window.handle())
      << " peers, " << platform::window_queued_bytes(window.handle()) << " bytes";
  EXPECT_TRUE(staying[0].closed_within(kWait)) << "the first of the two heaviest";

  // Answered at last, the two that stayed have their notices handled.
  for (std::size_t i = 1; i < staying.size(); ++i) {
    staying[i].set_answering(true);
    ASSERT_TRUE(staying[i].wait_for(8, kWait));
  }
  ASSERT_TRUE(wait_until([&] { return log_count("INFO - Event ID: 1017") == 126u; }));
  EXPECT_EQ(platform::window_queued_bytes(window.handle()), 0u);
  kavolib::game::set_game_limits({});
}

TEST_F(ClientBridgeTest, ALongPayloadIsLoggedByItsFirstBytesAndItsLength) {
  LauncherWindow window;
  BridgeClient client = connect();
  std::string payload(64 << 10, '\xAB');
  payload[0] = '\x01';
  EXPECT_EQ(client.send(1017, payload, kWait), 1);
  EXPECT_EQ(client.send(1017, std::string(256, 'A'), kWait), 1);
  EXPECT_EQ(log_lines_with({"Payload (hex)"}),
            (std::vector<std::string>{
                "INFO - Payload (hex): " + hex_bytes(payload.substr(0, 256)) + " ... (65536 bytes)",
                "INFO - Payload (hex): " + hex_bytes(std::string(256, 'A'))}));

  // A world's name the same way, as text: the longest a frame carries, and one whose 256th
  // byte is the first of a two-byte character, which is left out whole. The answer still
  // echoes every byte.
  std::string longest(platform::wire::kMaxPayloadBytes, 'W');
  std::string split = std::string(255, 'a') + "\xC3\xA9" + "b";
  std::string exact = std::string(254, 'a') + "\xC3\xA9";
  for (const std::string& name : {longest, split, exact}) {
    EXPECT_EQ(client.send(7, name, kWait), 1);
    ASSERT_NE(client.last(8), nullptr);
    EXPECT_EQ(client.last(8)->payload, name);
  }
  EXPECT_EQ(log_lines_with({"Entered the world"}),
            (std::vector<std::string>{
                "INFO - Entered the world: " + std::string(256, 'W') + " ... (1048544 bytes)",
                "INFO - Entered the world: " + std::string(255, 'a') + " ... (258 bytes)",
                "INFO - Entered the world: " + exact}));
  // Whatever a peer sends, a message costs the log about 1 KiB at most.
  for (const std::string& line : log_lines()) EXPECT_LT(line.size(), 1024u);
}

TEST_F(ClientBridgeTest, BrokenFramesCloseOnlyTheirOwnConnection) {
  LauncherWindow window;
  BridgeClient good = connect();
  platform::wire::HeaderBytes huge =
      platform::wire::encode_header({.length = 2u << 20, .value = 1000});
  std::string bad_magic = platform::wire::encode_copy_data(1, 1000, 0, "");
  bad_magic.replace(0, 4, "KQMX");
  for (std::string bytes : {std::string(huge.data(), huge.size()), bad_magic}) {
    BridgeClient rogue = connect();
    ASSERT_TRUE(rogue.write_raw(bytes));
    EXPECT_TRUE(rogue.closed_within(kWait));
    EXPECT_EQ(good.send(1004, "", kWait), 1);
  }
  EXPECT_EQ(log_count("Event ID: 1000"), 0u) << "nothing of a broken frame was handled";
}

// Connects as another user (root only: the test changes its effective user, keeping file
// access as root so it can reach the private folder) and tells whether the launcher hung up.
TEST_F(ClientBridgeTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LauncherWindow window;
  Result<fs::path> socket = BridgeClient::find_window(::getpid());
  ASSERT_TRUE(socket);
  std::string frame = platform::wire::encode_copy_data(1, 1000, 0, "");
  pid_t child = ::fork();
  if (child == 0) {
    // Raw system calls only: this is a fork of a threaded process.
    if (::syscall(SYS_setresuid, -1, 65534, -1) != 0 || ::syscall(SYS_setfsuid, 0) < 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket->c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(3);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) _exit(0);  // hung up already
    char byte = 0;
    _exit(::read(fd, &byte, 1) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2/3: could not act or connect; 4: it was answered";
  BridgeClient own = connect();
  EXPECT_EQ(own.send(1004, "", kWait), 1);
  EXPECT_EQ(log_count("Event ID: 1000"), 0u);
}

TEST_F(ClientBridgeTest, TheCloseMessageEndsTheLoopAndTheClassIsRegisteredOnce) {
  const bool registered_before = platform::class_exists(kavolib::game::kLauncherClass);
  {
    LauncherWindow first;
    ASSERT_TRUE(first.ready());
    BridgeClient client = connect();
    first.close();
    EXPECT_TRUE(client.closed_within(kWait));
    EXPECT_TRUE(sockets().empty());
    EXPECT_EQ(
        log_lines_with({"message loop", "WM_GAME_EXITED", "cleanup"}),
        (std::vector<std::string>{
            "INFO - Entering message loop", "INFO - Received WM_GAME_EXITED message",
            "INFO - Exiting message loop", "INFO - Window cleanup complete for this instance"}));
  }
  if (!registered_before) {
    EXPECT_TRUE(log_has("INFO - Registered window class LAUNCHER_CLASS"));
  }
  std::size_t instance = kavolib::game::WINDOW_INSTANCE_COUNTER().load();
  EXPECT_GE(instance, 1u);
  LauncherWindow second;
  ASSERT_TRUE(second.ready());
  EXPECT_TRUE(log_has(fmt::format(
      "INFO - Window class LAUNCHER_CLASS already registered, reusing (instance {})", instance)));
  EXPECT_NE(second.handle(), 0u);

  // Sent rather than posted, the close message reaches the procedure: it asks its thread's
  // loop to end (here, the test's thread has none) and answers 0.
  EXPECT_EQ(kavolib::game::wnd_proc(second.handle(), WM_GAME_EXITED, 0, nullptr), 0);
  EXPECT_TRUE(log_has("INFO - Received WM_GAME_EXITED in wnd_proc"));
  EXPECT_EQ(kavolib::game::wnd_proc(second.handle(), platform::WM_USER + 9, 0, nullptr), 0);
}

// A connection belongs to the process that connected, not to its pid. This runs in a pid
// namespace of its own (root only), where the next pid can be chosen, in a copy of this test
// run inside it.
TEST(ClientBridgePidReuse, RunsInAPidNamespace) {
  if (std::getenv("KAVO_PID_REUSE_CHILD") != nullptr) GTEST_SKIP() << "parent only";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  TempDir dir;
  Result<int> status = run_program(
      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", platform::executable_path()->string(),
       "--gtest_filter=ClientBridgePidReuseChild.*"},
      {.output = dir / "child.log", .env = {{"KAVO_PID_REUSE_CHILD", "1"}}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0) << read_file(dir / "child.log");
}

// Clock ticks since boot, the unit of a process's start time.
std::uint64_t boot_ticks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * per_second +
         static_cast<std::uint64_t>(now.tv_nsec) * per_second / 1'000'000'000;
}

// The pid-reuse tests run in a pid namespace of their own, as a copy of this test run.
class ClientBridgePidReuseChild : public ClientBridgeTest {
 protected:
  void SetUp() override {
    if (std::getenv("KAVO_PID_REUSE_CHILD") == nullptr) GTEST_SKIP() << "runs in the namespace";
    // The connections below speak only once their game has been started.
    platform::WindowLimits limits;
    limits.identify_timeout = 10 * kWait;
    platform::set_window_limits(limits);
    window_.emplace();
    ASSERT_TRUE(window_->ready());
    Result<fs::path> socket = BridgeClient::find_window(::getpid());
    ASSERT_TRUE(socket);
    address_.sun_family = AF_UNIX;
    ASSERT_LT(socket->string().size(), sizeof(address_.sun_path));
    std::strncpy(address_.sun_path, socket->c_str(), sizeof(address_.sun_path) - 1);
  }
  void TearDown() override {
    platform::use_peer_pidfd(true);
    platform::hold_accepting(false);
    platform::set_window_limits({});
  }

  bool peers_become(std::size_t count) const {
    auto give_up = std::chrono::steady_clock::now() + kWait;
    while (platform::window_peer_count(window_->handle()) != count &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    return platform::window_peer_count(window_->handle()) == count;
  }

  // A process that connects on `fd`, a socket it shares with us, then waits until the pipe
  // `go` is closed and ends. Our end of the pipe to read is closed here.
  pid_t connect_and_wait(int fd, int go[2]) const {
    pid_t child = ::fork();
    if (child == 0) {
      // Raw system calls only: this is a fork of a threaded process.
      if (go[1] >= 0) ::close(go[1]);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0)
        _exit(2);
      char byte = 0;
      _exit(::read(go[0], &byte, 1) < 0 ? 3 : 0);
    }
    ::close(go[0]);
    return child;
  }

  // The next game is handed `pid`, and its record is filed as a launch files it.
  platform::ChildProcess start_game_as(pid_t pid, CredentialsWriter& records) const {
    write_file("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
    Result<platform::ChildProcess> game = platform::spawn_process("/bin/sleep", {"600"});
    EXPECT_TRUE(game) << game.error();
    EXPECT_EQ(game->pid(), static_cast<std::uint32_t>(pid)) << "the pid was not handed on";
    records.store(game->pid(), game->start_time(),
                  {.account_name = "7", .session_ticket = "SECRET"});
    return std::move(*game);
  }

  void end_game(platform::ChildProcess& game) const {
    kavolib::remove_credentials(game.pid());
    ::kill(static_cast<pid_t>(game.pid()), SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(game.pid()), &status, 0),
              static_cast<pid_t>(game.pid()));
  }

  // Asks on the connection the ended process made: never the ticket of the game now holding
  // its pid.
  void expect_nothing_for(int fd, pid_t first) {
    BridgeClient handed = BridgeClient::adopt(fd);
    Result<std::int64_t> asked = handed.send(3, "", kWait);
    if (!asked) {
      // Refused: closed before or after the request was written.
      EXPECT_TRUE(asked.error() == "closed" || asked.error() == std::strerror(ECONNRESET) ||
                  asked.error() == std::strerror(EPIPE))
          << asked.error();
      return;
    }
    ASSERT_NE(handed.last(4), nullptr);
    EXPECT_EQ(handed.last(4)->payload, "") << "the ticket of the game now holding the pid";
    EXPECT_EQ(handed.send(1, "", kWait), 1);
    EXPECT_EQ(handed.last(2)->payload, "");
    EXPECT_TRUE(log_has(fmt::format(
        "ERROR - Session Ticket Request from PID {} - NO credentials found! This is a bug.",
        first)));
  }

  std::optional<LauncherWindow> window_;
  sockaddr_un address_{};
};

TEST_F(ClientBridgePidReuseChild, AConnectionOfAnEndedProcessGetsNothingOfTheNextHolderOfItsPid) {
  for (bool by_pidfd : {true, false}) {
    SCOPED_TRACE(by_pidfd ? "held by its pidfd" : "held by its start time");
    platform::use_peer_pidfd(by_pidfd);
    ASSERT_TRUE(peers_become(0));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t first = connect_and_wait(fd, go);
    ASSERT_TRUE(peers_become(1)) << "taken while it runs";
    const std::uint64_t first_started =
        platform::process_start_time(static_cast<std::uint32_t>(first)).value_or(0);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_EQ(status, 0);
    // Without a pidfd only the start time tells the two apart: the next one starts later.
    while (boot_ticks() <= first_started + 1) std::this_thread::sleep_for(1ms);

    platform::ChildProcess game = [&] {
      CredentialsWriter records;
      return start_game_as(first, records);
    }();
    expect_nothing_for(fd, first);
    end_game(game);
  }
}

// The process ends before its connection is accepted (a reader the machine has not run yet),
// and its pid goes to the next game before the accept.
TEST_F(ClientBridgePidReuseChild, AConnectionWhoseProcessEndedBeforeItsAcceptGetsNothing) {
  for (bool by_pidfd : {true, false}) {
    SCOPED_TRACE(by_pidfd ? "the kernel gives pidfds" : "the kernel gives none");
    platform::use_peer_pidfd(by_pidfd);
    ASSERT_TRUE(peers_become(0));
    platform::hold_accepting(true);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ::close(go[1]);  // it ends as soon as it has connected
    go[1] = -1;
    pid_t first = connect_and_wait(fd, go);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_EQ(status, 0) << "connected";
    platform::ChildProcess game = [&] {
      CredentialsWriter records;
      return start_game_as(first, records);
    }();
    platform::hold_accepting(false);
    expect_nothing_for(fd, first);
    end_game(game);
  }
}

// A request that waits for the records (a launch is filing a game's) holds up no accept: a
// process that connects meanwhile is known before it can end and hand its pid on.
TEST_F(ClientBridgePidReuseChild, ConnectionsAreTakenWhileTheRecordsAreLocked) {
  for (bool by_pidfd : {true, false}) {
    SCOPED_TRACE(by_pidfd ? "the kernel gives pidfds" : "the kernel gives none");
    platform::use_peer_pidfd(by_pidfd);
    ASSERT_TRUE(peers_become(0));
    BridgeClient waiting = connect();
    ASSERT_EQ(waiting.send(1000, "", kWait), 1);
    const std::size_t asked_before = log_count("INFO - Event ID: 3");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::optional<platform::ChildProcess> game;
    std::future<Result<std::int64_t>> asked;
    std::optional<CredentialsWriter> records(std::in_place);
    asked = std::async(std::launch::async, [&] { return waiting.send(3, "", kWait); });
    {
      auto give_up = std::chrono::steady_clock::now() + kWait;
      while (log_count("INFO - Event ID: 3") == asked_before &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
      pid_t first = connect_and_wait(fd, go);
      EXPECT_TRUE(peers_become(2)) << "taken while the records are locked";
      ::close(go[1]);
      int status = 0;
      ASSERT_EQ(::waitpid(first, &status, 0), first);
      ASSERT_EQ(status, 0);
      game.emplace(start_game_as(first, *records));
    }
    records.reset();
    EXPECT_TRUE(asked.get()) << "answered once the records are free";
    expect_nothing_for(fd, static_cast<pid_t>(game->pid()));
    end_game(*game);
  }
}

// Without pidfds a game that started well before it connected is still known by its start
// time, and gets its own records.
TEST_F(ClientBridgeTest, WithoutPidfdsAGameThatConnectsAfterItStartedGetsItsTicket) {
  // Every connection below is made at least a clock tick after this process started.
  const std::uint64_t started = platform::process_start_time(pid_).value_or(0);
  while (boot_ticks() <= started + 1) std::this_thread::sleep_for(1ms);
  platform::use_peer_pidfd(false);
  LauncherWindow window;
  BridgeClient client = connect();
  kavolib::store_credentials(pid_, {.account_name = "4711", .session_ticket = "TICKET"});
  EXPECT_EQ(client.send(3, "", kWait), 1);
  ASSERT_NE(client.last(4), nullptr);
  EXPECT_EQ(client.last(4)->payload, "TICKET");
  kavolib::remove_credentials(pid_);
  platform::use_peer_pidfd(true);
}

}  // namespace
}  // namespace kavo::testing
