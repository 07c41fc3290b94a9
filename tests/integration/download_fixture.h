#pragma once

// What the download tests share: a scripted HTTPS file server that every client of the test
// process is pointed at, a game folder named by a settings file of its own, waits scaled down
// a hundredfold, and a window stand-in that records every event.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/event_sink.h"
#include "services/download/download_timings.h"
#include "services/game_files/file_records.h"
#include "services/game_files/sha256.h"
#include "state/download_state.h"
#include "support/fault_server.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace kavo::testing {

// Deterministic bytes that differ per seed.
inline std::string bytes_of(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The waits that pace a run take moments; the limits that end a silent transfer or run
    // stay as shipped (minutes), so only a test about them meets them.
    services::scale_download_timings(0.01);
    services::scale_download_limits(1.0);
    std::filesystem::create_directories(game_);
    std::filesystem::create_directories(outside_);
    write_file(config_ / "BrightfoldData" / "Quellmoor" / "kavo_config.ini",
               "[game]\r\nlang=GER\r\npath=" + game_.string() + "\r\n");
    server_.redirect_clients_here();
    state::reset_download_state();
  }

  // Serves `bytes` at `path` and answers the list entry for it.
  services::FileInfo serve(const std::string& path, const std::string& bytes) {
    server_.add_file(path, bytes);
    return services::FileInfo{path, services::sha256_hex(bytes), bytes.size(), server_.url(path),
                              0};
  }

  TempDir temp_;
  std::filesystem::path game_ = temp_ / "game";
  std::filesystem::path outside_ = temp_ / "outside";
  std::filesystem::path config_ = temp_ / "config";
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (temp_ / "config").c_str()};
  FaultServer server_;
  RecordingSink window_;
};

}  // namespace kavo::testing
