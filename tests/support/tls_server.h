#pragma once

// A local HTTPS server for the tests: cpp-httplib on 127.0.0.1 with a leaf certificate for every
// host name of the service profile, signed by a throw-away CA made at test time with openssl.
// Clients reach it through the test-only network hook (CURLOPT_CONNECT_TO + CURLOPT_CAINFO), so
// the URL, SNI and certificate names stay the real host names.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavo::testing {

struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;    // PEM, the only trusted root in tests
  std::filesystem::path leaf_cert;  // PEM, SANs: every profile host, localhost, 127.0.0.1
  std::filesystem::path leaf_key;
};

// Made once per test process (openssl req/x509 through the command line), kept until exit.
const TestCa& test_ca();

// Every "<host>:443:127.0.0.1:<port>" mapping for the service profile's hosts.
std::vector<std::string> connect_to_entries(int port);

class TlsServer {
 public:
  TlsServer();
  ~TlsServer();  // stops the server and joins its thread
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Register routes before start().
  httplib::SSLServer& routes() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  void start();
  int port() const { return port_; }

  // Points every HTTP client of this process at this server (the test-only hook); undone by
  // the destructor.
  void redirect_clients_here();

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  bool redirected_ = false;
};

}  // namespace kavo::testing
