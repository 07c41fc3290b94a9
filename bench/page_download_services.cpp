// The page benchmark's download: the local HTTPS fault server of the tests, serving one game
// file at a fixed rate with the service's list and the file-server check, so that a launcher
// test build started with the switches this prints downloads for as long as the benchmark
// needs.
//
//   page_download_services --size BYTES --rate BYTES_PER_SECOND
//
// Prints one JSON line {"switches": [...], "path": "<the file's list path>"} once it serves,
// and serves until its standard input closes.

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "core/json.h"
#include "services/game_files/sha256.h"
#include "support/fault_server.h"
#include "support/tls_server.h"

namespace {

using kavo::Json;

constexpr std::string_view kListPath = "gameserver/hash-file.json";
// The file server's address as the launcher knows it (the check asks it for a success status).
constexpr std::string_view kFileServerPath = "KAVO";
constexpr std::string_view kGamePath = "Data/bench.pak";

std::string bytes_of(uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return bytes;
}

uint64_t number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) throw std::invalid_argument(fmt::format("{} needs a number", argv[i]));
  return std::strtoull(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size = 0;
  uint64_t rate = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--size") {
        size = number_after(i, argc, argv);
      } else if (arg == "--rate") {
        rate = number_after(i, argc, argv);
      } else {
        throw std::invalid_argument(fmt::format("unknown argument {}", arg));
      }
    }
    if (size == 0 || rate == 0) throw std::invalid_argument("--size and --rate are required");

    kavo::testing::FaultServer server;
    const std::string served = fmt::format("{}/{}", kFileServerPath, kGamePath);
    const std::string bytes = bytes_of(size);
    server.add_file(served, bytes);
    Json entry = {{"path", kGamePath},
                  {"hash", kavo::services::sha256_hex(bytes)},
                  {"size", size},
                  {"url", server.url(served)}};
    server.add_file(kListPath, Json{{"files", Json::array({entry})}}.dump());
    server.set_default("*", fmt::format("slow:{}", rate));
    server.set_default(kListPath, "ok");
    server.set_default(kFileServerPath, "status:200");

    Json switches = Json::array();
    for (const std::string& connect : server.connect_to()) {
      switches.push_back("--connect-to");
      switches.push_back(connect);
    }
    switches.push_back("--cainfo");
    switches.push_back(kavo::testing::test_ca().ca_cert.string());
    std::cout << Json{{"switches", switches}, {"path", kGamePath}}.dump() << std::endl;

    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "page_download_services: " << error.what() << "\n";
    return 1;
  }
}
