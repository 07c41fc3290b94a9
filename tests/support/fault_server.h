#pragma once

// A scripted HTTPS file server for the download tests: tests/support/fault_server.py run as a
// child process on 127.0.0.1 with the test CA's leaf certificate. It serves the files under
// root() and misbehaves on request, per path and per request, so a test can drive the
// download's retries, stall handling and verification against a real socket.
//
// Modes (texts given to script() and set_default(); the script's header lists them in full):
//   "ok"                 the file with Content-Length (a missing file: 404)
//   "gzip"               the file gzip-encoded, Content-Encoding: gzip, whether asked or not
//   "status:N"           status N (200-999) with a small body; no reason phrase for a code
//                        without a standard one (599)
//   "cl0"                200, Content-Length: 0, no body
//   "drop_after:N"       Content-Length of the whole file, N bytes, then the connection is cut
//   "short:N"            no Content-Length, Connection: close, the first N bytes, clean close
//   "long:N"             no Content-Length, Connection: close, the file plus N bytes of '#'
//   "long_endless"       no Content-Length, the file and then '#' until the client goes away
//   "wrong_bytes"        same length, first, middle and last byte inverted
//   "stall_after:N:S"    Content-Length, N bytes, S seconds (may be fractional) of silence,
//                        then the rest
//   "hang_headers:S"     reads the request, sends nothing for S seconds, cuts the connection
//   "slow:BPS"           the file with Content-Length at BPS bytes per second
//   "held:GATE"          nothing until release(GATE), then as "ok"
//   "redirect:URL"       302 to URL (as given; may be relative)
//   "reset"              reads the request, then a TCP reset before any byte of an answer
// A mode that serves the file answers 404 when the file is missing. Waits end early when the
// client goes away, and the server stops promptly with this object. "reset" and "hang_headers"
// always meet a fresh connection: on a kept-alive one the server first closes quietly (nothing
// logged or taken), so libcurl's own silent repeat on a new connection cannot hide the fault;
// each scripted mode is therefore seen by the client exactly once.
//
// Paths: the URL path, percent-decoded, with or without its leading "/" ("data/a.pak" and
// "/data/a.pak" are the same path). The file for a path is root() / the path; ".." is refused.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace kavo::testing {

// One request the server received (control requests are not recorded).
struct FaultRequest {
  double time = 0;  // seconds on the steady clock (see steady_seconds()) once it was read
  std::string method;
  std::string path;  // decoded URL path with its leading "/", without the query
  std::string mode;  // the mode it was answered with
  std::map<std::string, std::string> headers;  // lower-case names; repeats joined by ", "
};

// Now on the clock of FaultRequest::time (std::chrono::steady_clock, CLOCK_MONOTONIC).
double steady_seconds();

class FaultServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error (with the
  // server's own output) when it cannot start.
  FaultServer();
  // Undoes redirect_clients_here(), stops the server and waits for it.
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // The served folder, empty at the start; removed with the object.
  const std::filesystem::path& root() const { return root_.path(); }
  // Writes root() / path with `bytes`, creating its folders.
  void add_file(std::string_view path, std::string_view bytes) const;
  // The 127.0.0.1 port it listens on.
  int port() const { return port_; }

  // Appends `modes` to the script of `path`: each request for the path takes the next one;
  // when they are used up the path's default applies, then the default of "*", then "ok".
  // Throws when the server refuses a mode (a typo fails the test at once).
  void script(std::string_view path, const std::vector<std::string>& modes);
  // The mode for `path` (or "*": every path) once its script is used up.
  void set_default(std::string_view path, std::string_view mode);
  // Every request so far, in arrival order.
  std::vector<FaultRequest> requests() const;
  // Only those for `path` (with or without its leading "/").
  std::vector<FaultRequest> requests(std::string_view path) const;
  // Opens the gate `gate`: requests held on it ("held:GATE") are answered, and later ones
  // are not held.
  void release(std::string_view gate);
  // Forgets every script, every default, the request log and the opened gates.
  void reset();

  // Stops the server now and waits for it: true when it ended by itself, false when it was
  // still running after the stop bound (5 s, stretched by the wait scale) and had to be killed.
  bool stop();

  // Points every HTTP client of this process at this server for every service-profile host
  // (the test-only network hook, trusting the test CA); undone by the destructor.
  void redirect_clients_here();
  // "https://<the profile's download host>/<path>".
  std::string url(std::string_view path) const;
  // The "host:443:127.0.0.1:port" entries for a child process (--connect-to; give it
  // test_ca().ca_cert as --cainfo). For the headless testbed RunnerOptions::server_port =
  // port() does both.
  std::vector<std::string> connect_to() const;

 private:
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;

  TempDir root_;
  TempDir work_;  // the server's own output, kept out of the served folder
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it stops the server
  int port_ = 0;
  bool redirected_ = false;
};

// A 127.0.0.1 port where every connection is refused, for "connection refused" cases: bound and
// never listened on, and held for the object's life. (A port bound and closed again is free for
// whatever binds next: with other tests running beside this one it may be a server of theirs by
// the time it is tried.)
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kavo::testing
