// A stand-in for the game client, installed by the tests as Binaries/KAVO.exe in a temporary
// game folder. It records how it was started, finds the launcher's window, asks for its account
// name, session ticket and server list, announces the lobby and a world, and writes
// report-<pid>.json beside itself. Then it ends as the test's script for its account says:
//
//   fake_client.json (beside it): {"<account name>": {"wait": true, "server_list": false}}
//   release-<account name> (written by the test when "wait" is set):
//       {"notice": 1020 | 1021 | null, "exit": <code>, "signal": <number>}
//
// Without a script entry it does the whole exchange and exits with 0 at once.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "kavolib/game/window.h"
#include "kavolib/server_list.pb.h"
#include "support/bridge_client.h"
#include "support/wait_scale.h"

namespace {

namespace fs = std::filesystem;
using kavo::Json;
using kavo::testing::BridgeClient;
using kavo::testing::utf16le_to_utf8;
using kavolib::game::hex_bytes;
using namespace std::chrono_literals;

// Bounds against a hang only, stretched by the test's wait scale (which the launcher passes on).
const auto kAnswerTimeout = kavo::testing::scaled(20s);
// A test that failed before releasing its games must not leave them running for ever.
const auto kLongestWait = kavo::testing::scaled(120s);

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_atomically(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".part";
  std::ofstream(temp, std::ios::binary) << text;
  fs::rename(temp, path);
}

// How the process came to be: what the launcher must (not) hand a game.
Json start_facts(int argc, char** argv) {
  Json facts = Json::object();
  facts["argv"] = std::vector<std::string>(argv, argv + argc);
  facts["cwd"] = fs::current_path().string();
  facts["pid"] = ::getpid();
  facts["ppid"] = ::getppid();
  std::vector<int> fds;
  if (DIR* listing = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(listing)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != dirfd(listing)) fds.push_back(fd);  // not the listing's own descriptor
    }
    closedir(listing);
  }
  std::sort(fds.begin(), fds.end());
  facts["fds"] = fds;
  struct sigaction pipe {};
  sigaction(SIGPIPE, nullptr, &pipe);
  facts["sigpipe"] = pipe.sa_handler == SIG_DFL   ? "default"
                     : pipe.sa_handler == SIG_IGN ? "ignored"
                                                  : "handled";
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  int count = 0;
  for (int s = 1; s < NSIG; ++s) count += sigismember(&blocked, s) == 1 ? 1 : 0;
  facts["blocked_signals"] = count;
  return facts;
}

Json decoded_server_list(const std::string& bytes) {
  kavolib::wire::ServerList list;
  if (!list.ParseFromString(bytes)) return "undecodable";
  Json out = Json::object();
  out["last_server_id"] = list.last_server_id();
  out["sort_criterion"] = list.sort_criterion();
  out["servers"] = Json::array();
  for (const auto& server : list.servers()) {
    out["servers"].push_back(
        {{"id", server.id()},
         {"name", utf16le_to_utf8(server.name())},
         {"category", utf16le_to_utf8(server.category())},
         {"title", utf16le_to_utf8(server.title())},
         {"queue", utf16le_to_utf8(server.queue())},
         {"population", utf16le_to_utf8(server.population())},
         {"address", server.address()},
         {"port", server.port()},
         {"available", server.available()},
         {"unavailable_message", utf16le_to_utf8(server.unavailable_message())}});
  }
  return out;
}

// Sends one message and notes its result (or why none came).
void ask(BridgeClient& client, Json& report, std::uint64_t id, std::string_view payload = {}) {
  kavo::Result<std::int64_t> result = client.send(id, payload, kAnswerTimeout);
  report["results"].push_back(Json::array({id, result ? Json(*result) : Json(result.error())}));
}

std::string received_payload(const BridgeClient& client, std::uint64_t id) {
  const kavo::testing::ReceivedFrame* frame = client.last(id);
  return frame ? frame->payload : std::string();
}

[[noreturn]] void end_as(const Json& how, BridgeClient& client, Json& report) {
  if (how.contains("notice") && how["notice"].is_number()) ask(client, report, how["notice"]);
  if (how.contains("signal")) {
    int number = how["signal"];
    signal(number, SIG_DFL);
    raise(number);
  }
  std::exit(how.value("exit", 0));
}

}  // namespace

int main(int argc, char** argv) {
  Json report = start_facts(argc, argv);
  report["results"] = Json::array();
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path report_path = here / ("report-" + std::to_string(::getpid()) + ".json");

  kavo::Result<fs::path> socket = BridgeClient::find_window(::getppid());
  kavo::Result<BridgeClient> connected =
      socket ? BridgeClient::connect(*socket)
             : kavo::Result<BridgeClient>(kavo::fail(socket.error()));
  if (!connected) {
    report["error"] = connected.error();
    write_atomically(report_path, report.dump(2));
    return 90;
  }
  BridgeClient& client = *connected;
  report["socket"] = socket->string();

  ask(client, report, 1000);
  ask(client, report, 1);
  std::string account = utf16le_to_utf8(received_payload(client, 2));
  report["account_name"] = account;
  report["account_name_hex"] = hex_bytes(received_payload(client, 2));
  ask(client, report, 3);
  report["session_ticket"] = received_payload(client, 4);

  Json script = Json::parse(read_all(here / "fake_client.json"), nullptr, false);
  Json behaviour =
      script.is_object() && script.contains(account) ? script[account] : Json::object();

  report["server_list"] = nullptr;
  if (behaviour.value("server_list", true)) {
    ask(client, report, 5);
    kavo::Result<kavo::testing::ReceivedFrame> list = client.wait_for(6, kAnswerTimeout);
    if (list) {
      report["server_list"] = decoded_server_list(list->payload);
      report["server_list_hex"] = hex_bytes(list->payload);
    }
  }
  ask(client, report, 7);
  report["lobby_reply_hex"] = hex_bytes(received_payload(client, 8));
  ask(client, report, 7, "World 1");
  report["world_reply"] = received_payload(client, 8);
  report["received"] = Json::array();
  for (const auto& frame : client.received())
    report["received"].push_back({{"id", frame.id}, {"hex", hex_bytes(frame.payload)}});
  write_atomically(report_path, report.dump(2, ' ', false, Json::error_handler_t::replace));

  if (!behaviour.value("wait", false)) end_as(behaviour, client, report);
  const fs::path release = here / ("release-" + account);
  const auto give_up = std::chrono::steady_clock::now() + kLongestWait;
  while (!fs::exists(release)) {
    if (std::chrono::steady_clock::now() > give_up) return 91;
    std::this_thread::sleep_for(10ms);
  }
  end_as(Json::parse(read_all(release)), client, report);
}
