// The client bridge's speed, against a bare reference measured in the same run:
//
//   1. a bare ping-pong of 32-byte messages over a Unix-domain socket between two processes;
//   2. account-name requests through the launcher window (request, the launcher's answer, the
//      client's reply to it, the reply to the request), from one client and from several
//      client processes at once, with the launcher's logger registered as in the launcher;
//   3. the time from handle_launch_game to the game client holding its session ticket.
//
//   game_bridge_bench [--clients K] [--requests M] [--rounds R] [--launches L]
//
// It asserts nothing: the numbers are for reading. The same binary plays the echo peer, the
// clients and the game (it installs a copy of itself as Binaries/KAVO.exe).

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/event_sink.h"
#include "bridge/reply.h"
#include "commands/dispatcher.h"
#include "kavolib/game/run.h"
#include "kavolib/game/state.h"
#include "kavolib/game/window.h"
#include "kavolib/global_credentials.h"
#include "kavolib/logger.h"
#include "platform/paths.h"
#include "services/accounts/auth_info.h"
#include "state/game_state.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavo::testing::BridgeClient;

constexpr std::size_t kMessage = 32;  // a frame header's size

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool read_exactly(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, buffer, size);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exactly(int fd, const char* buffer, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, buffer, size);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Starts this binary again with `args`; `keep_fd` (if not -1) becomes its descriptor 3 and a
// pipe becomes its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;   // ours to write
  int out = -1;  // ours to read
};

Child spawn_self(const std::vector<std::string>& args, int keep_fd = -1) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> all = {self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Child child;
  if (::posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void finish(Child& child) {
  ::close(child.in);
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

// ---- the peers ----

int echo_peer() {
  char message[kMessage];
  while (read_exactly(3, message, kMessage)) {
    if (!write_exactly(3, message, kMessage)) return 1;
  }
  return 0;
}

int bridge_client(const std::string& socket, int requests) {
  kavo::Result<BridgeClient> client = BridgeClient::connect(socket);
  if (!client) return 1;
  write_exactly(1, "connected\n", 10);
  char start = 0;
  if (::read(0, &start, 1) != 1) return 1;
  std::int64_t began = monotonic_ns();
  for (int i = 0; i < requests; ++i) {
    if (!client->send(1, "", 5s)) return 1;
  }
  std::string line = fmt::format("{}\n", monotonic_ns() - began);
  write_exactly(1, line.data(), line.size());
  return 0;
}

// As Binaries/KAVO.exe: asks for the account name and the ticket, and notes when the ticket
// arrived.
int game(const fs::path& exe) {
  kavo::Result<fs::path> socket = BridgeClient::find_window(::getppid());
  if (!socket) return 1;
  kavo::Result<BridgeClient> client = BridgeClient::connect(*socket);
  if (!client || !client->send(1, "", 5s) || !client->send(3, "", 5s)) return 1;
  std::int64_t held = monotonic_ns();
  std::ofstream(exe.parent_path() / fmt::format("ticket-{}", ::getpid())) << held;
  return 0;
}

// ---- the measurements ----

// Nanoseconds per round trip of the bare ping-pong.
double ping_pong(int round_trips) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  Child echo = spawn_self({"--echo"}, pair[1]);
  ::close(pair[1]);
  char message[kMessage] = {};
  for (int i = 0; i < round_trips / 10; ++i) {  // warm-up
    write_exactly(pair[0], message, kMessage);
    read_exactly(pair[0], message, kMessage);
  }
  std::int64_t began = monotonic_ns();
  for (int i = 0; i < round_trips; ++i) {
    write_exactly(pair[0], message, kMessage);
    read_exactly(pair[0], message, kMessage);
  }
  double per = static_cast<double>(monotonic_ns() - began) / round_trips;
  ::close(pair[0]);
  finish(echo);
  return per;
}

struct BridgeRun {
  double wall_per_request_ns = 0;    // the window's throughput: wall time / all requests
  double client_per_request_ns = 0;  // what one client waits per request, on average
  double cpu_per_request_ns = 0;     // the launcher's own CPU time (its window thread)
};

// The CPU time this process has used so far (user + system).
std::int64_t process_cpu_ns() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return std::int64_t{used.tv_sec} * 1'000'000'000 + used.tv_nsec;
}

BridgeRun through_bridge(int clients, int requests) {
  kavo::Result<fs::path> socket = BridgeClient::find_window(::getpid());
  if (!socket) std::abort();
  std::vector<Child> children;
  for (int i = 0; i < clients; ++i) {
    children.push_back(spawn_self({"--client", socket->string(), std::to_string(requests)}));
    kavolib::store_credentials(static_cast<std::uint32_t>(children.back().pid),
                               {.account_name = std::to_string(4711 + i), .session_ticket = "t"});
  }
  for (Child& child : children) read_line(child.out);  // every client has connected
  std::int64_t began = monotonic_ns();
  std::int64_t cpu_began = process_cpu_ns();
  for (Child& child : children) write_exactly(child.in, "s", 1);
  double client_ns = 0;
  for (Child& child : children) client_ns += std::stod(read_line(child.out));
  std::int64_t wall = monotonic_ns() - began;
  std::int64_t cpu = process_cpu_ns() - cpu_began;
  for (Child& child : children) {
    finish(child);
    kavolib::remove_credentials(static_cast<std::uint32_t>(child.pid));
  }
  const double all = static_cast<double>(clients) * requests;
  return {static_cast<double>(wall) / all, client_ns / all, static_cast<double>(cpu) / all};
}

class QuietWindow final : public kavo::bridge::EventSink {
 public:
  void emit(std::string_view, kavo::Json) override {}
};

// Milliseconds from handle_launch_game to the ticket in the client's hands, for each launch.
std::vector<double> launch_to_ticket(const kavo::testing::TempDir& temp, int launches) {
  fs::path game = temp / "game";
  fs::path exe = game / "Binaries" / "KAVO.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
  kavo::testing::write_file(temp / "config" / "BrightfoldData" / "Quellmoor" / "kavo_config.ini",
                            "[game]\r\nlang=GER\r\npath=" + game.string() + "\r\n");
  kavo::accounts::set_auth_info(
      {.auth_key = "ticket", .user_name = "bench", .user_no = 4711, .character_count = "1|1,1"});
  QuietWindow window;
  kavo::state::GameState state(kavo::state::game_status_channel().subscribe());
  kavo::commands::CommandContext context{window, &state};
  std::vector<double> times;
  for (int i = 0; i < launches; ++i) {
    std::promise<void> answered;
    std::int64_t began = monotonic_ns();
    kavo::commands::dispatch_command(
        "handle_launch_game", kavo::Json::object(), context,
        kavo::bridge::Reply("handle_launch_game",
                            [&](kavo::bridge::Answer) { answered.set_value(); }));
    answered.get_future().wait();
    for (;;) {
      std::vector<fs::path> tickets;
      for (const auto& entry : fs::directory_iterator(exe.parent_path()))
        if (entry.path().filename().string().starts_with("ticket-"))
          tickets.push_back(entry.path());
      if (!tickets.empty() && fs::file_size(tickets[0]) > 0) {
        std::int64_t held = 0;
        std::ifstream(tickets[0]) >> held;
        times.push_back(static_cast<double>(held - began) / 1e6);
        fs::remove(tickets[0]);
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    // The game ends at once; wait until the window has closed so every launch starts cold.
    while (kavolib::game::games_hold_window()) std::this_thread::sleep_for(1ms);
  }
  return times;
}

double best(std::vector<double> values) {
  return *std::min_element(values.begin(), values.end());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(int clients, int requests, int rounds, int launches) {
  kavo::testing::TempDir temp;
  fs::create_directories(temp / "run");
  fs::permissions(temp / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (temp / "run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
  if (!kavolib::register_logger()) return 1;  // the launcher's logger, file logging off

  auto ready = std::make_shared<kavolib::game::WindowReady>();
  std::jthread window([ready] { kavolib::game::run_launcher_window(ready); });
  if (!ready->future().get()) return 1;

  std::vector<double> bare, one, one_cpu, many, many_client, many_cpu;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(ping_pong(requests * 2));
    BridgeRun single = through_bridge(1, requests);
    one.push_back(single.wall_per_request_ns);
    one_cpu.push_back(single.cpu_per_request_ns);
    BridgeRun several = through_bridge(clients, requests);
    many.push_back(several.wall_per_request_ns);
    many_client.push_back(several.client_per_request_ns);
    many_cpu.push_back(several.cpu_per_request_ns);
  }
  {
    std::lock_guard guard(kavolib::game::WINDOW_HANDLE().lock);
    kavo::platform::post_message(*kavolib::game::WINDOW_HANDLE().value,
                                 kavolib::game::WM_GAME_EXITED, 0);
  }
  window.join();

  std::vector<double> ticket = launch_to_ticket(temp, launches);

  fmt::print("bare ping-pong, 32-byte messages, 2 processes     {:8.1f} us per round trip\n",
             best(bare) / 1e3);
  fmt::print(
      "bridge, 1 client, account name request             {:8.1f} us per request "
      "({:.2f}x the ping-pong; launcher CPU {:.1f} us)\n",
      best(one) / 1e3, best(one) / best(bare), best(one_cpu) / 1e3);
  fmt::print(
      "bridge, {} clients at once, account name requests  {:8.1f} us per request "
      "({:.2f}x the ping-pong; launcher CPU {:.1f} us; each client waits {:.1f} us)\n",
      clients, best(many) / 1e3, best(many) / best(bare), best(many_cpu) / 1e3,
      best(many_client) / 1e3);
  fmt::print(
      "handle_launch_game -> session ticket in the game    {:8.2f} ms median, {:.2f} ms "
      "best of {} launches (window made each time)\n",
      median(ticket), best(ticket), launches);
  fmt::print("({} rounds of {} requests per client; best round shown)\n", rounds, requests);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--echo") return echo_peer();
  if (args.size() == 3 && args[0] == "--client") return bridge_client(args[1], std::stoi(args[2]));
  if (!args.empty() && args[0].starts_with("-LANGUAGEEXT="))
    return game(fs::read_symlink("/proc/self/exe"));

  int clients = 4;
  int requests = 5000;
  int rounds = 3;
  int launches = 10;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    int value = std::stoi(args[i + 1]);
    if (args[i] == "--clients")
      clients = value;
    else if (args[i] == "--requests")
      requests = value;
    else if (args[i] == "--rounds")
      rounds = value;
    else if (args[i] == "--launches")
      launches = value;
    else {
      fmt::print(stderr,
                 "usage: game_bridge_bench [--clients K] [--requests M] [--rounds R] "
                 "[--launches L]\n");
      return 2;
    }
  }
  int code = run(clients, requests, rounds, launches);
  std::fflush(nullptr);
  _exit(code);  // the runtime's pools may still hold idle threads
}
