#include "support/tls_server.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "http/client.h"
#include "kavo/service_profile.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavo::testing {
namespace {

// How long the server waits for a client's next step before it gives up on the connection.
constexpr time_t kClientStepLimit = 120;

constexpr std::array<std::string_view, 9> kProfileHosts = {
    profile::kGameSite,  profile::kGameSiteDomain, profile::kWebHost,
    profile::kWebDomain, profile::kMakerDomain,    profile::kDownloadHost,
    profile::kForumHost, profile::kStatsHost,      profile::kSupportHost,
};

// Runs openssl with `args` (no shell), its output in `log`; throws with that output on failure.
void run_openssl(std::vector<std::string> args, const std::filesystem::path& log) {
  args.insert(args.begin(), "openssl");
  Result<int> status = run_program(args, {.output = log});
  if (!status) throw std::runtime_error("test CA: " + status.error());
  if (*status != 0) throw std::runtime_error("test CA: openssl failed: " + read_file(log));
}

// The CA and the leaf live in a temporary folder that is removed when the process ends.
struct CaHolder {
  TempDir dir;
  TestCa ca;

  CaHolder() {
    ca.dir = dir.path();
    ca.ca_cert = dir / "ca.pem";
    ca.leaf_cert = dir / "leaf.pem";
    ca.leaf_key = dir / "leaf.key";
    auto ca_key = dir / "ca.key";
    auto csr = dir / "leaf.csr";
    auto ext = dir / "leaf.ext";
    auto log = dir / "openssl.log";

    std::string names;
    for (auto host : kProfileHosts) names += "DNS:" + std::string(host) + ",";
    names += "DNS:localhost,IP:127.0.0.1";
    write_file(ext,
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=" +
                   names + "\n");

    // P-256 keys: quick to make, and every TLS stack in the tests accepts them.
    run_openssl(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "3", "-subj", "/CN=Kavo-Test-CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key.string(), "-out",
         ca.ca_cert.string()},
        log);
    run_openssl(
        {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-subj", "/CN=localhost", "-keyout", ca.leaf_key.string(), "-out", csr.string()},
        log);
    run_openssl({"x509", "-req", "-days", "3", "-set_serial", "2", "-in", csr.string(), "-CA",
                 ca.ca_cert.string(), "-CAkey", ca_key.string(), "-extfile", ext.string(), "-out",
                 ca.leaf_cert.string()},
                log);
  }
};

}  // namespace

const TestCa& test_ca() {
  static CaHolder holder;
  return holder.ca;
}

std::vector<std::string> connect_to_entries(int port) {
  std::vector<std::string> entries;
  for (auto host : kProfileHosts)
    entries.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port));
  return entries;
}

TlsServer::TlsServer() {
  const TestCa& ca = test_ca();
  server_ = std::make_unique<httplib::SSLServer>(ca.leaf_cert.string().c_str(),
                                                 ca.leaf_key.string().c_str());
  if (!server_->is_valid()) throw std::runtime_error("TlsServer: cannot load the test certificate");
  // The server waits long for a client's next step. cpp-httplib waits for a connection's
  // request (its first one too, right after the handshake) only as long as its keep-alive
  // wait, and for each step of a handshake, a request or an answer only as long as its read or
  // write wait (5 s), then closes the connection: on a busy machine a client can be off the
  // processor for longer than that between two steps, and the request under test would fail
  // for the server's impatience. Clients close their connections when they are done, so the
  // long waits do not hold up the destructor.
  server_->set_keep_alive_timeout(kClientStepLimit);
  server_->set_read_timeout(kClientStepLimit);
  server_->set_write_timeout(kClientStepLimit);
}

TlsServer::~TlsServer() {
  if (redirected_) http::set_network_overrides(std::nullopt);
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void TlsServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("TlsServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the accept loop runs; wait for it so a quick destructor cannot hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TlsServer::redirect_clients_here() {
  if (port_ == 0) throw std::runtime_error("TlsServer: start() before redirect_clients_here()");
  http::set_network_overrides(http::NetworkOverrides{
      .connect_to = connect_to_entries(port_),
      .ca_file = test_ca().ca_cert.string(),
  });
  redirected_ = true;
}

}  // namespace kavo::testing
