// The file-check benchmark: the launcher's own file check and list generation, run in this
// process over a fixture game folder with the list served by the local HTTPS test server, set
// against a bare hashing loop over the same files (one thread per core, 1 MiB reads, OpenSSL's
// SHA-256, nothing else), `openssl speed` and a `find` stat walk. It prints ratios, never fails
// on them: the numbers are for a person to read.
//
//   file_check_bench --fixture DIR [--size quick|full] [--rounds N]
//
// The fixture is made once under DIR and reused by later runs of the same size.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/policy.h"
#include "kavolib/config.h"
#include "runtime/runtime.h"
#include "services/file_cache.h"
#include "services/hash_list.h"
#include "services/hash_service.h"
#include "support/tls_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kavo::Json;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGB = 1e9;

// The shape of a game folder: many small files (configs, scripts, small assets), some middle
// ones and a few large archives.
struct FixtureShape {
  std::string name;
  int small_files = 0;   // 1 B .. 64 KiB
  int middle_files = 0;  // 1 MiB .. 16 MiB
  int large_files = 0;
  uint64_t large_size = 0;
};

FixtureShape shape_for(const std::string& size) {
  if (size == "full")
    return {.name = "full",
            .small_files = 40000,
            .middle_files = 100,
            .large_files = 3,
            .large_size = uint64_t{400} << 20};
  return {.name = "quick",
          .small_files = 20000,
          .middle_files = 20,
          .large_files = 1,
          .large_size = uint64_t{200} << 20};
}

struct BenchFile {
  fs::path path;
  uint64_t size = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes `size` bytes of varied content; the content only has to differ between files.
bool write_fixture_file(const fs::path& path, uint64_t size, const std::string& pattern,
                        uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  std::string head = fmt::format("{:016x}", seed);
  uint64_t left = size;
  out.write(head.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, head.size())));
  left -= std::min<uint64_t>(left, head.size());
  while (left > 0) {
    uint64_t piece = std::min<uint64_t>(left, pattern.size());
    out.write(pattern.data(), static_cast<std::streamsize>(piece));
    left -= piece;
  }
  return static_cast<bool>(out);
}

// Makes the game folder under `root` unless a finished one of this shape is already there.
// Every file sits in a sub-folder: files directly in the game folder never enter the list.
bool ensure_fixture(const fs::path& root, const FixtureShape& shape) {
  fs::path done = root / ("fixture-" + shape.name + ".done");
  fs::path game = root / "game";
  if (fs::exists(done)) return true;
  std::cout << "Building the " << shape.name << " fixture in " << game << " ...\n";
  std::error_code error;
  fs::remove_all(game, error);
  fs::create_directories(game, error);
  if (error) return false;
  std::mt19937_64 random(42);
  std::string pattern(4 << 20, '\0');
  for (char& c : pattern) c = static_cast<char>(random());
  uint64_t seed = 0;
  for (int i = 0; i < shape.small_files; ++i) {
    fs::path folder = game / "Data" / fmt::format("pack{:03}", i / 500);
    fs::create_directories(folder, error);
    uint64_t size = 1 + random() % (64 << 10);
    if (!write_fixture_file(folder / fmt::format("asset{:05}.bin", i), size, pattern, ++seed))
      return false;
  }
  for (int i = 0; i < shape.middle_files; ++i) {
    fs::path folder = game / "Movies";
    fs::create_directories(folder, error);
    uint64_t size = (uint64_t{1} << 20) + random() % (uint64_t{15} << 20);
    if (!write_fixture_file(folder / fmt::format("clip{:03}.bik", i), size, pattern, ++seed))
      return false;
  }
  for (int i = 0; i < shape.large_files; ++i) {
    fs::path folder = game / "Content" / "Paks";
    fs::create_directories(folder, error);
    if (!write_fixture_file(folder / fmt::format("archive{:02}.pak", i), shape.large_size, pattern,
                            ++seed))
      return false;
  }
  std::ofstream(done) << "done\n";
  return true;
}

std::vector<BenchFile> list_tree(const fs::path& game) {
  std::vector<BenchFile> files;
  for (const auto& item : fs::recursive_directory_iterator(game)) {
    if (!item.is_regular_file()) continue;
    // The generated list lives directly in the game folder and is no game file.
    if (item.path().parent_path() == game) continue;
    files.push_back({item.path(), item.file_size()});
  }
  return files;
}

uint64_t total_bytes(const std::vector<BenchFile>& files) {
  uint64_t sum = 0;
  for (const BenchFile& file : files) sum += file.size;
  return sum;
}

// The bare reference: one thread per core taking the next file, 1 MiB reads, EVP SHA-256.
double bare_reference_seconds(const std::vector<BenchFile>& files) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> sink{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<char> buffer(1 << 20);
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned length = 0;
      for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
        FILE* in = std::fopen(files[i].path.c_str(), "rb");
        if (in == nullptr) continue;
        std::setvbuf(in, nullptr, _IONBF, 0);
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        size_t got = 0;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
          EVP_DigestUpdate(context, buffer.data(), got);
        EVP_DigestFinal_ex(context, digest, &length);
        std::fclose(in);
        sink.fetch_add(digest[0]);
      }
      EVP_MD_CTX_free(context);
    });
  }
  for (std::thread& thread : pool) thread.join();
  return seconds_since(start);
}

// Runs a command through the shell; its standard output, or none when it failed.
std::optional<std::string> shell_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted.push_back(c);
  }
  return quoted + "'";
}

// `openssl speed` on every core with 1 MiB blocks, in bytes per second. Its last line reads
// "sha256   2651848.70k" (thousands of bytes per second).
std::optional<double> openssl_speed(unsigned cores) {
  std::optional<std::string> text = shell_output(fmt::format(
      "openssl speed -seconds 2 -bytes 1048576 -evp sha256 -multi {} 2>/dev/null", cores));
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  std::optional<double> rate;
  while (std::getline(lines, line)) {
    if (!line.starts_with("sha256")) continue;
    std::string last = line.substr(line.find_last_of(' ') + 1);
    if (last.empty() || last.back() != 'k') continue;
    try {
      rate = std::stod(last.substr(0, last.size() - 1)) * 1000.0;
    } catch (const std::exception&) {
    }
  }
  return rate;
}

// The plain stat walk the cached re-check is measured against.
std::optional<double> stat_walk_seconds(const fs::path& game) {
  auto start = Clock::now();
  std::string command = "find " + shell_quote(game.string()) + " -printf '%s %T@\\n' > /dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return seconds_since(start);
}

// Kilobytes of the process's "VmHWM" / "VmRSS" lines.
uint64_t proc_status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":"))
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// Starts a new peak: later VmHWM readings cover only what follows.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The moment the check logs that it starts comparing: the server's list is fetched and parsed
// by then, and nothing of the game folder has been looked at yet.
class ComparisonStartLog : public kavo::log::Logger {
 public:
  bool enabled(std::string_view, kavo::log::Level) const override { return true; }
  void log(const kavo::log::Record& record) override {
    if (record.message == "Starting file comparison")
      started_.store(Clock::now().time_since_epoch().count());
  }
  void flush() override {}
  void clear() { started_.store(0); }
  std::optional<Clock::time_point> started() const {
    auto ticks = started_.load();
    if (ticks == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }

 private:
  std::atomic<Clock::rep> started_{0};
};

// Takes the events as the window's queue would, without keeping them, and notes when the
// closing progress event came (right after the last entry was compared, before the cache is
// saved). From the start of the comparison to that event is the comparison phase: the check's
// work over the game folder, without the list's fetch and parse before it and the cache save
// after it.
class CountingSink : public kavo::bridge::EventSink {
 public:
  void emit(std::string_view name, Json payload) override {
    events_.fetch_add(1);
    if (name != "file_check_progress") return;
    auto found = payload.find("current_file");
    if (found != payload.end() && found->is_string() &&
        found->get_ref<const std::string&>().empty())
      last_.store(Clock::now().time_since_epoch().count());
  }
  uint64_t events() const { return events_.load(); }
  void clear() { last_.store(0); }
  // Seconds from `start` to the closing event; none when either is missing.
  std::optional<double> seconds_since(std::optional<Clock::time_point> start) const {
    auto ticks = last_.load();
    if (!start || ticks == 0) return std::nullopt;
    return std::chrono::duration<double>(Clock::time_point(Clock::duration(ticks)) - *start)
        .count();
  }

 private:
  std::atomic<uint64_t> events_{0};
  std::atomic<Clock::rep> last_{0};
};

template <class T>
T run_task(kavo::runtime::Task<T> task) {
  return asio::co_spawn(kavo::runtime::workers(), std::move(task), asio::use_future).get();
}

// User plus system time of the whole process so far, in seconds.
double cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct Measured {
  double seconds = std::numeric_limits<double>::infinity();
  double cpu_seconds = 0;     // CPU time of this process during the fastest round
  uint64_t peak_kib = 0;      // VmHWM during the fastest round
  uint64_t baseline_kib = 0;  // VmRSS before it
};

// The best of `rounds` runs of `once`, which answers false when the run failed.
template <class Once>
std::optional<Measured> best_of(int rounds, Once once) {
  Measured best;
  for (int r = 0; r < rounds; ++r) {
    uint64_t baseline = proc_status_kib("VmRSS");
    reset_peak_memory();
    double cpu_start = cpu_seconds();
    auto start = Clock::now();
    if (!once()) return std::nullopt;
    double took = seconds_since(start);
    if (took < best.seconds)
      best = {took, cpu_seconds() - cpu_start, proc_status_kib("VmHWM"), baseline};
  }
  return best;
}

std::string path_of_url(const std::string& url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// `text` as a gzip stream; empty when zlib fails (the list is then sent as it is).
std::string gzip(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return {};
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int done = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return done == Z_STREAM_END ? out : std::string();
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void print_ratio(const std::string& what, double ratio, const std::string& target) {
  std::cout << fmt::format("  {:<44} {:>8.3f}   (target: {})\n", what, ratio, target);
}

int usage() {
  std::cerr << "usage: file_check_bench --fixture DIR [--size quick|full] [--rounds N]\n";
  return 2;
}

int run(int argc, char** argv) {
  fs::path root;
  std::string size = "quick";
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--fixture")
      root = argv[++i];
    else if (arg == "--size")
      size = argv[++i];
    else if (arg == "--rounds")
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      return usage();
  }
  if (root.empty() || (size != "quick" && size != "full")) return usage();
  root = fs::absolute(root);
  FixtureShape shape = shape_for(size);
  if (!ensure_fixture(root, shape)) {
    std::cerr << "Could not build the fixture in " << root << "\n";
    return 1;
  }
  fs::path game = root / "game";

  // The launcher finds its game folder through its settings file under XDG_CONFIG_HOME.
  fs::path config_home = root / "config";
  fs::create_directories(config_home / "BrightfoldData" / "Quellmoor");
  std::ofstream(config_home / "BrightfoldData" / "Quellmoor" / "kavo_config.ini")
      << "[game]\r\nlang=GER\r\npath=" << game.string() << "\r\n";
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  kavo::log::set_max_level(kavo::log::Level::Info);

  kavo::Result<std::string> list_url = kavolib::config::get_config_value("HASH_FILE_URL");
  if (!list_url) {
    std::cerr << "No list address: " << list_url.error() << "\n";
    return 1;
  }
  fs::path list_file = game / std::string(kavo::services::kHashListName);
  std::string list_text;
  std::string list_gzip;
  std::mutex list_lock;
  kavo::testing::TlsServer server;
  server.routes().Get(
      path_of_url(*list_url), [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(list_lock);
        // Stored compressed, as a web server or CDN keeps a published file: compressing it anew
        // on every request would time the server's zlib rather than the check. The content type
        // keeps the server from compressing it again.
        if (!list_gzip.empty() &&
            req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
          res.set_header("Content-Encoding", "gzip");
          res.set_content(list_gzip, "application/octet-stream");
        } else {
          res.set_content(list_text, "application/json");
        }
      });
  server.start();
  server.redirect_clients_here();

  std::vector<BenchFile> files = list_tree(game);
  uint64_t bytes = total_bytes(files);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::cout << fmt::format("Fixture: {} files, {:.2f} GiB, {} cores, best of {} rounds\n",
                           files.size(), static_cast<double>(bytes) / kMiB / 1024.0, cores, rounds);

  // Reading the tree once puts it in the page cache, so every pass below hashes from memory.
  bare_reference_seconds(files);
  auto bare = best_of(rounds, [&] { return bare_reference_seconds(files) > 0; });
  double bare_rate = static_cast<double>(bytes) / bare->seconds;

  CountingSink generation_events;
  std::string generation_answer;
  auto generation = best_of(rounds, [&] {
    auto answer = run_task(kavo::services::generate_hash_file(generation_events));
    if (!answer) std::cerr << "generate_hash_file failed: " << answer.error() << "\n";
    if (answer) generation_answer = *answer;
    return answer.has_value();
  });
  if (!generation) return 1;
  {
    std::lock_guard lock(list_lock);
    list_text = read_whole(list_file);
    list_gzip = gzip(list_text);
  }
  Json parsed_list = Json::parse(list_text, nullptr, false);
  if (parsed_list.is_discarded() || !parsed_list.contains("files") ||
      parsed_list["files"].empty()) {
    std::cerr << "The generated list in " << list_file << " holds no files\n";
    return 1;
  }
  size_t entries = parsed_list["files"].size();
  parsed_list = Json();

  kavo::Result<fs::path> cache_file = kavo::services::get_cache_file_path();
  if (!cache_file) {
    std::cerr << "No cache path: " << cache_file.error() << "\n";
    return 1;
  }
  CountingSink check_events;
  static ComparisonStartLog comparison_log;
  kavo::log::set_logger(&comparison_log);
  size_t stale = 0;
  double comparison = std::numeric_limits<double>::infinity();
  auto check = [&] {
    check_events.clear();
    comparison_log.clear();
    auto answer = run_task(kavo::services::get_files_to_update(check_events));
    if (std::optional<double> phase = check_events.seconds_since(comparison_log.started()))
      comparison = std::min(comparison, *phase);
    if (!answer) std::cerr << "the file check failed: " << answer.error() << "\n";
    if (answer) stale = answer->size();
    return answer.has_value();
  };
  auto cold = best_of(rounds, [&] {
    std::error_code ignored;
    fs::remove(*cache_file, ignored);
    return check();
  });
  if (!cold) return 1;
  double cold_phase = comparison;
  size_t cold_stale = stale;
  auto cached = best_of(rounds, check);
  if (!cached) return 1;
  auto walk = best_of(rounds, [&] { return stat_walk_seconds(game).has_value(); });
  if (!walk) return 1;
  std::optional<double> speed = openssl_speed(cores);

  // The check's fixed costs, each on its own: they do not shrink with a cache, so they bound
  // the cached re-check.
  auto fetch = best_of(rounds, [&] {
    auto client = kavo::http::build_client_for(kavo::http::ClientUse::ServerFileList);
    if (!client) return false;
    return kavo::services::fetch_server_file_list(*client, *list_url, {}).has_value();
  });
  kavo::services::FileCacheMap cache_map;
  auto cache_load = best_of(rounds, [&] {
    cache_map = kavo::services::load_file_cache(*cache_file);
    return !cache_map.empty();
  });
  fs::path cache_copy = root / "file_cache-copy.json";
  auto cache_save = best_of(
      rounds, [&] { return kavo::services::save_file_cache(cache_copy, cache_map).has_value(); });

  double cold_rate = static_cast<double>(bytes) / cold->seconds;
  double generation_rate = static_cast<double>(bytes) / generation->seconds;
  double per_file_cached = cached->seconds / static_cast<double>(entries);
  double per_file_walk = walk->seconds / static_cast<double>(files.size());

  std::cout << "\nMeasured (best round):\n";
  std::cout << fmt::format(
      "  bare reference (read + SHA-256)   {:>8.2f} GB/s  {:.3f} s  (cpu {:.2f} s)\n",
      bare_rate / kGB, bare->seconds, bare->cpu_seconds);
  if (speed)
    std::cout << fmt::format("  openssl speed -multi {:<2}          {:>8.2f} GB/s\n", cores,
                             *speed / kGB);
  else
    std::cout << "  openssl speed                     (could not run or parse)\n";
  std::cout << fmt::format(
      "  cold check                        {:>8.2f} GB/s  {:.3f} s  (cpu {:.2f} s)\n",
      cold_rate / kGB, cold->seconds, cold->cpu_seconds);
  if (std::isfinite(cold_phase))
    std::cout << fmt::format(
        "    its comparison phase (list in hand to last file compared) {:>8.2f} GB/s  {:.3f} s\n",
        static_cast<double>(bytes) / cold_phase / kGB, cold_phase);
  std::cout << fmt::format(
      "  cached re-check                   {:>8.2f} us/file  {:.3f} s  (cpu {:.2f} s)\n",
      per_file_cached * 1e6, cached->seconds, cached->cpu_seconds);
  auto part = [](const std::optional<Measured>& m) {
    return m ? fmt::format("{:.3f} s", m->seconds) : std::string("failed");
  };
  std::cout << fmt::format(
      "    fixed costs: list fetch + parse {}, cache load {} ({} "
      "records), cache save {}\n",
      part(fetch), part(cache_load), cache_map.size(), part(cache_save));
  std::cout << fmt::format("  find stat walk                    {:>8.2f} us/file  {:.3f} s\n",
                           per_file_walk * 1e6, walk->seconds);
  std::cout << fmt::format(
      "  generate_hash_file                {:>8.2f} GB/s  {:.3f} s  (cpu {:.2f} s)\n",
      generation_rate / kGB, generation->seconds, generation->cpu_seconds);
  std::cout << fmt::format(
      "  list: {} entries, {:.1f} MiB (served gzip, {:.1f} MiB); files to update after the checks: "
      "{} cold, {} cached\n",
      entries, static_cast<double>(list_text.size()) / kMiB,
      static_cast<double>(list_gzip.size()) / kMiB, cold_stale, stale);

  std::cout << "\nRatios:\n";
  if (std::isfinite(cold_phase))
    print_ratio("cold check, comparison phase / bare reference", bare->seconds / cold_phase,
                ">= 0.9");
  print_ratio("cold check, whole command / bare reference", cold_rate / bare_rate,
              "none; adds the list and the cache save");
  if (speed) print_ratio("cold check / openssl speed (for scale)", cold_rate / *speed, "none");
  if (speed) print_ratio("bare reference / openssl speed", bare_rate / *speed, "none");
  print_ratio("cached re-check / stat walk (per file)", per_file_cached / per_file_walk, "<= 3");
  print_ratio("generate_hash_file / bare reference", generation_rate / bare_rate, "none");

  auto mib = [](uint64_t kib) { return static_cast<double>(kib) / 1024.0; };
  std::cout << "\nMemory (VmHWM of the best round; growth over the RSS before it):\n";
  auto memory_line = [&](const std::string& what, const Measured& m) {
    std::cout << fmt::format("  {:<20} peak {:>8.1f} MiB, growth {:>8.1f} MiB\n", what,
                             mib(m.peak_kib), std::max(0.0, mib(m.peak_kib) - mib(m.baseline_kib)));
  };
  memory_line("bare reference", *bare);
  memory_line("generate_hash_file", *generation);
  memory_line("cold check", *cold);
  memory_line("cached re-check", *cached);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << fmt::format("  process peak (getrusage ru_maxrss) {:.1f} MiB\n",
                           static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::cout << fmt::format("  for scale: list text {:.1f} MiB, {} entries\n",
                           static_cast<double>(list_text.size()) / kMiB, entries);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = run(argc, argv);
  kavo::runtime::shutdown();
  return status;
}
