#include "support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/json.h"
#include "http/client.h"
#include "kavo/service_profile.h"
#include "support/process.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

// Bounds against a hang only, stretched by the wait scale: the start waits for the server's
// port line (or its end), a control call for its answer. Python's start-up under a loaded
// machine (ASan tests in parallel) can take a while.
const auto kStartLimit = scaled(60s);
const auto kControlLimit = scaled(30s);
// How long the server may take to end once asked before it is killed.
const auto kStopLimit = scaled(5s);

// Both "data/a.pak" and "/data/a.pak" give "/data/a.pak".
std::string with_slash(std::string_view path) {
  std::string out = "/";
  out += path.starts_with('/') ? path.substr(1) : path;
  return out;
}

// Reads one line from `fd` before `deadline`; empty when the child ended first or time ran out.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // left is cut to whole milliseconds, so less than 1 ms remaining counts as time up rather than
    // a poll(0) loop.
    if (left.count() <= 0) return {};
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    line.append(buffer, static_cast<size_t>(n));
  }
  // Only the first line is returned; any bytes after it are dropped, since only the port line is
  // read.
  return line.substr(0, line.find('\n'));
}

// Waits up to `limit` for the child; true when it has ended (and was reaped).
bool wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // Any waitpid error other than EINTR, such as a child reaped already, counts as ended; the
    // child is polled every 10 ms.
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

FaultRequest to_request(const Json& entry) {
  FaultRequest request;
  // at() makes a log entry that lacks a field fail the whole requests() call.
  request.time = entry.at("time").get<double>();
  request.method = entry.at("method").get<std::string>();
  request.path = entry.at("path").get<std::string>();
  request.mode = entry.at("mode").get<std::string>();
  for (const auto& [name, value] : entry.at("headers").items())
    request.headers[name] = value.get<std::string>();
  return request;
}

}  // namespace

double steady_seconds() {
  // Uses the same monotonic clock as the server's FaultRequest::time, so the two can be compared
  // directly.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

FaultServer::FaultServer() {
  const TestCa& ca = test_ca();
  std::vector<std::string> args = {
      KAVO_PYTHON3,   KAVO_FAULT_SERVER_SCRIPT, "--cert", ca.leaf_cert.string(),
      "--key",        ca.leaf_key.string(),     "--root", root_.path().string(),
      "--watch-stdin"};
  Result<PipedChild> child = spawn_piped(args, {.output = work_ / "server.log"});
  if (!child) throw std::runtime_error("FaultServer: " + child.error());
  pid_ = child->pid;
  stdin_fd_ = child->stdin_fd;
  int out_fd = child->stdout_fd;
  const std::filesystem::path log = work_ / "server.log";

  // The server prints its port once it listens.
  std::string line = read_line(out_fd, std::chrono::steady_clock::now() + kStartLimit);
  // The pipe is closed once the port line is read, so later output goes only to the log given to
  // spawn_piped.
  close(out_fd);
  try {
    // A line that is empty, because of an early end or a timeout, or that is not a number, gives
    // port 0 and takes the failure path.
    port_ = line.empty() ? 0 : std::stoi(line);
  } catch (const std::exception&) {
    port_ = 0;
  }
  if (port_ <= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
    // The child is killed and reaped before the throw: no destructor runs for a constructor that
    // throws, although root_ and work_ are still removed.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // read_file runs before the throw, while work_ still holds the log.
    throw std::runtime_error("FaultServer: the server did not start: " + read_file(log));
  }
}

FaultServer::~FaultServer() {
  // The overrides are cleared before the server stops, so no client is left pointed at a dead
  // port.
  if (redirected_) http::set_network_overrides(std::nullopt);
  stop();
}

bool FaultServer::stop() {
  // pid_ is -1 after a stop or a failed start, so further calls return true at once.
  if (pid_ <= 0) return true;
  // End of input and SIGTERM both stop it; either is enough.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  kill(pid_, SIGTERM);
  bool ended = wait_for_exit(pid_, kStopLimit);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return ended;
}

void FaultServer::add_file(std::string_view path, std::string_view bytes) const {
  // The leading "/" is removed because joining an absolute path would replace root() instead of
  // adding to it.
  std::filesystem::path target = root() / with_slash(path).substr(1);
  std::filesystem::create_directories(target.parent_path());
  write_file(target, bytes);
}

std::string FaultServer::control(const std::string& method, const std::string& path,
                                 const std::string& body) const {
  // cpp-httplib straight to 127.0.0.1: the control calls must not depend on where the
  // process's own HTTP clients are pointed.
  httplib::SSLClient client("127.0.0.1", port_);
  client.set_ca_cert_path(test_ca().ca_cert.string());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(kControlLimit);
  client.set_read_timeout(kControlLimit);
  client.set_write_timeout(kControlLimit);
  httplib::Result result = method == "GET" ? client.Get(path.c_str())
                                           : client.Post(path.c_str(), body, "application/json");
  if (!result)
    throw std::runtime_error("FaultServer: " + method + " " + path +
                             " failed: " + httplib::to_string(result.error()));
  if (result->status != 200)
    throw std::runtime_error("FaultServer: " + method + " " + path + " answered " +
                             std::to_string(result->status) + ": " + result->body);
  return result->body;
}

void FaultServer::script(std::string_view path, const std::vector<std::string>& modes) {
  Json request = Json::object();
  // Sends {"/path": [modes]}; the server appends the modes to that path's script.
  request[with_slash(path)] = modes;
  control("POST", "/__script", request.dump());
}

void FaultServer::set_default(std::string_view path, std::string_view mode) {
  Json request = Json::object();
  // "*" is passed as it is; any other path is normalised like the other calls.
  request[path == "*" ? std::string("*") : with_slash(path)] = mode;
  control("POST", "/__default", request.dump());
}

std::vector<FaultRequest> FaultServer::requests() const {
  Json log = Json::parse(control("GET", "/__log", ""));
  std::vector<FaultRequest> out;
  for (const Json& entry : log) out.push_back(to_request(entry));
  return out;
}

std::vector<FaultRequest> FaultServer::requests(std::string_view path) const {
  std::string wanted = with_slash(path);
  std::vector<FaultRequest> out = requests();
  // Matching is exact on the normalised path, so "a" and "/a" select the same requests.
  std::erase_if(out, [&](const FaultRequest& r) { return r.path != wanted; });
  return out;
}

void FaultServer::release(std::string_view gate) {
  control("POST", "/__release", Json{{"gate", gate}}.dump());
}

void FaultServer::reset() {
  control("POST", "/__reset", "");
}

void FaultServer::redirect_clients_here() {
  http::set_network_overrides(http::NetworkOverrides{
      .connect_to = connect_to(),
      .ca_file = test_ca().ca_cert.string(),
  });
  // Tells the destructor to clear the overrides.
  redirected_ = true;
}

std::string FaultServer::url(std::string_view path) const {
  return "https://" + std::string(profile::kDownloadHost) + with_slash(path);
}

std::vector<std::string> FaultServer::connect_to() const {
  return connect_to_entries(port_);
}

RefusedPort::RefusedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("RefusedPort: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd_);
    throw std::runtime_error("RefusedPort: cannot bind 127.0.0.1");
  }
  // listen is never called, so a connection to this port is refused while fd_ stays open.
  port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() {
  close(fd_);
}

}  // namespace kavo::testing
