// The file-check benchmark: the launcher's own file check and list generation, run in this
// process over a fixture game folder with the list served by the local HTTPS test server. The
// check is set against bare pipelines over the same files: curl fetching the same list from the
// same server, then a hashing loop (one thread per core, 1 MiB reads, OpenSSL's SHA-256, nothing
// else) for the cold check, or a `find` stat walk for the cached re-check. It also measures the
// check's memory on hostile lists. It prints ratios, never fails on them: the numbers are for a
// person to read.
//
//   file_check_bench --fixture DIR [--size quick|full] [--rounds N] [--part all|speed|hostile]
//
// The fixture is made once under DIR and reused by later runs of the same size.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>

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
#include <functional>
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
#include "services/file_check/file_cache.h"
#include "services/file_check/file_check.h"
#include "services/file_check/file_list_generation.h"
#include "services/game_files/file_records.h"
#include "support/gzip.h"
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
  // One game folder serves every size: the other size's is no longer there.
  for (const char* other : {"quick", "full"})
    fs::remove(root / fmt::format("fixture-{}.done", other), error);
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
  // Only the check's own steps (info): lines about entries left out would cost what the
  // launcher, which never writes them, does not pay.
  bool enabled(std::string_view, kavo::log::Level level) const override {
    return level == kavo::log::Level::Info;
  }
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
  std::cerr << "usage: file_check_bench --fixture DIR [--size quick|full] [--rounds N]"
               " [--part all|speed|hostile]\n";
  return 2;
}

// The list address of the in-process server, answered as a web server or CDN keeps a published
// file: compressed once, so the rounds time the fetch and inflate rather than the server's zlib.
struct ServedList {
  std::mutex lock;
  std::string gzip;
  std::string plain;  // for a client that takes no gzip

  void set(std::string compressed, std::string text) {
    std::lock_guard hold(lock);
    gzip = std::move(compressed);
    plain = std::move(text);
  }
};

// A list made piece by piece and compressed as it is made, never held whole: `next` appends
// the next piece to its argument and answers false after the last one.
std::string gzip_made_by(const std::function<bool(std::string&)>& next) {
  kavo::testing::GzipStream stream;
  std::string out;
  std::string piece;
  for (bool more = true; more;) {
    piece.clear();
    more = next(piece);
    out += stream.add(piece);
  }
  return out + stream.finish();
}

// `curl` fetching the list from the same server as a bare pipeline would: asking for gzip,
// inflating it, writing it nowhere.
std::string curl_command(const std::string& url, int port) {
  std::string command = "curl -sS --fail --compressed -o /dev/null --cacert " +
                        shell_quote(kavo::testing::test_ca().ca_cert.string());
  for (const std::string& entry : kavo::testing::connect_to_entries(port))
    command += " --connect-to " + shell_quote(entry);
  return command + " " + shell_quote(url);
}

std::optional<double> command_seconds(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return seconds_since(start);
}

// One hostile list for the memory section.
struct HostileList {
  std::string name;
  uint64_t text_bytes = 0;
  std::string gzip;
};

// 64 MiB of `1,` in "files"; 64 MiB of sound entries for files that do not exist (every one is
// answered); a small body that inflates to 510 MiB of `[1,1,...]`.
std::vector<HostileList> hostile_lists(const std::string& file_server) {
  constexpr uint64_t kPiece = 1 << 20;
  std::vector<HostileList> lists;
  auto make = [&](std::string name, std::string head, uint64_t body_bytes,
                  const std::function<void(std::string&, uint64_t)>& fill, std::string tail) {
    HostileList list{.name = std::move(name)};
    uint64_t made = 0;
    list.gzip = gzip_made_by([&](std::string& piece) {
      if (made == 0) piece += head;
      size_t before = piece.size();
      fill(piece, made);
      made += piece.size() - before;
      if (made < body_bytes) return true;
      piece += tail;
      return false;
    });
    list.text_bytes = head.size() + made + tail.size();
    lists.push_back(std::move(list));
  };
  auto ones = [&](std::string& piece, uint64_t) {
    for (uint64_t i = 0; i < kPiece / 2; ++i) piece += "1,";
  };
  make("64 MiB of 1,1,... in \"files\"", R"({"files":[)", uint64_t{64} << 20, ones, "1]}");
  uint64_t entry_number = 0;
  auto entries = [&](std::string& piece, uint64_t) {
    while (piece.size() < kPiece) {
      std::string path =
          fmt::format("Data/missing/pack{:04}/asset{:08}.bin", entry_number / 1000, entry_number);
      piece += fmt::format(R"({{"path":"{}","hash":"{:064x}","size":{},"url":"{}/{}"}},)", path,
                           entry_number, 1000 + entry_number % 5000, file_server, path);
      ++entry_number;
    }
  };
  make("64 MiB of entries of missing files", R"({"files":[)", uint64_t{64} << 20, entries,
       R"({"path":"last.bin","hash":")" + std::string(64, '0') + R"(","size":1,"url":")" +
           file_server + R"(/last.bin"}]})");
  make("510 MiB of [1,1,...] (the root an array)", "[", uint64_t{510} << 20, ones, "1]");
  return lists;
}

struct Options {
  fs::path root;
  std::string size = "quick";
  int rounds = 3;
  std::string part = "all";  // all, speed or hostile
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (arg == "--fixture")
      options.root = argv[++i];
    else if (arg == "--size")
      options.size = argv[++i];
    else if (arg == "--rounds")
      options.rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--part")
      options.part = argv[++i];
    else
      return std::nullopt;
  }
  bool known_part = options.part == "all" || options.part == "speed" || options.part == "hostile";
  if (options.root.empty() || (options.size != "quick" && options.size != "full") || !known_part)
    return std::nullopt;
  options.root = fs::absolute(options.root);
  return options;
}

// What every part shares: the fixture, the settings naming it, and the list's server.
struct Bench {
  Options options;
  fs::path game;
  std::string list_url;
  std::string file_server;
  ServedList served;
  kavo::testing::TlsServer server;
  ComparisonStartLog* log = nullptr;
};

// The check with a logger that notes the start of its comparison.
struct CheckRunner {
  CountingSink events;
  ComparisonStartLog* log = nullptr;
  size_t stale = 0;
  double comparison = std::numeric_limits<double>::infinity();

  bool operator()() {
    events.clear();
    log->clear();
    auto answer = run_task(kavo::services::get_files_to_update(events));
    if (std::optional<double> phase = events.seconds_since(log->started()))
      comparison = std::min(comparison, *phase);
    if (!answer) std::cerr << "the file check failed: " << answer.error() << "\n";
    if (answer) stale = answer->size();
    return answer.has_value();
  }
};

double mib_of(uint64_t kib) {
  return static_cast<double>(kib) / 1024.0;
}

double growth_mib(const Measured& m) {
  return std::max(0.0, mib_of(m.peak_kib) - mib_of(m.baseline_kib));
}

void print_line(const std::string& what, const Measured& m, const std::string& extra = "") {
  std::cout << fmt::format("  {:<44} {:.3f} s  (cpu {:.2f} s){}\n", what, m.seconds, m.cpu_seconds,
                           extra);
}

// The fixture's check, cold and cached, against the bare pipelines, with the generation and
// the cache's load and save for scale.
int measure_speed(Bench& bench) {
  const int rounds = bench.options.rounds;
  const std::string curl = curl_command(bench.list_url, bench.server.port());
  std::vector<BenchFile> files = list_tree(bench.game);
  uint64_t bytes = total_bytes(files);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::cout << fmt::format("Fixture: {} files, {:.2f} GiB, {} cores, best of {} rounds\n",
                           files.size(), static_cast<double>(bytes) / kMiB / 1024.0, cores, rounds);

  // Reading the tree once puts it in the page cache, so every pass below hashes from memory.
  bare_reference_seconds(files);
  auto bare = best_of(rounds, [&] { return bare_reference_seconds(files) > 0; });
  double bare_rate = static_cast<double>(bytes) / bare->seconds;

  CountingSink generation_events;
  auto generation = best_of(rounds, [&] {
    auto answer = run_task(kavo::services::generate_hash_file(generation_events));
    if (!answer) std::cerr << "generate_hash_file failed: " << answer.error() << "\n";
    return answer.has_value();
  });
  if (!generation) return 1;
  fs::path list_file = bench.game / std::string(kavo::services::kHashListName);
  std::string list_text = read_whole(list_file);
  bench.served.set(kavo::testing::gzip(list_text), list_text);
  Json parsed_list = Json::parse(list_text, nullptr, false);
  if (parsed_list.is_discarded() || !parsed_list.contains("files") ||
      parsed_list["files"].empty()) {
    std::cerr << "The generated list in " << list_file << " holds no files\n";
    return 1;
  }
  size_t entries = parsed_list["files"].size();
  parsed_list = Json();
  size_t list_gzip_bytes = bench.served.gzip.size();
  // The bare pipelines: the same list fetched by curl from the same server, then the bare
  // hashing loop (for the cold check) or a `find` stat walk (for the cached re-check).
  std::optional<double> curl_alone;
  auto curl_round = [&] {
    std::optional<double> took = command_seconds(curl);
    if (took) curl_alone = std::min(curl_alone.value_or(*took), *took);
    return took.has_value();
  };
  auto bare_pipeline =
      best_of(rounds, [&] { return curl_round() && bare_reference_seconds(files) > 0; });
  auto walk_pipeline =
      best_of(rounds, [&] { return curl_round() && stat_walk_seconds(bench.game).has_value(); });
  if (!bare_pipeline || !walk_pipeline) {
    std::cerr << "curl could not fetch the list: " << curl << "\n";
    return 1;
  }

  kavo::Result<fs::path> cache_file = kavo::services::get_cache_file_path();
  if (!cache_file) {
    std::cerr << "No cache path: " << cache_file.error() << "\n";
    return 1;
  }
  CheckRunner check{.log = bench.log};
  auto cold = best_of(rounds, [&] {
    std::error_code ignored;
    fs::remove(*cache_file, ignored);
    return check();
  });
  if (!cold) return 1;
  double cold_phase = check.comparison;
  size_t cold_stale = check.stale;
  auto cached = best_of(rounds, [&] { return check(); });
  if (!cached) return 1;
  auto walk = best_of(rounds, [&] { return stat_walk_seconds(bench.game).has_value(); });
  if (!walk) return 1;
  std::optional<double> speed = openssl_speed(cores);

  // The cache's load and save on their own, for scale.
  kavo::services::FileCacheMap cache_map;
  auto cache_load = best_of(rounds, [&] {
    cache_map = kavo::services::load_file_cache(*cache_file);
    return !cache_map.empty();
  });
  fs::path cache_copy = bench.options.root / "file_cache-copy.json";
  auto cache_save = best_of(
      rounds, [&] { return kavo::services::save_file_cache(cache_copy, cache_map).has_value(); });

  double cold_rate = static_cast<double>(bytes) / cold->seconds;
  double generation_rate = static_cast<double>(bytes) / generation->seconds;

  std::cout << "\nMeasured (best round):\n";
  print_line("cold check (whole command)", *cold, fmt::format("  {:.2f} GB/s", cold_rate / kGB));
  if (std::isfinite(cold_phase))
    std::cout << fmt::format("    its comparison phase (list in hand to last file) {:.3f} s\n",
                             cold_phase);
  print_line("bare pipeline: curl list + hashing loop", *bare_pipeline);
  print_line("  of which the hashing loop alone", *bare,
             fmt::format("  {:.2f} GB/s", bare_rate / kGB));
  std::cout << fmt::format("    and curl alone (best) {:.3f} s\n", curl_alone.value_or(0));
  print_line("cached re-check (whole command)", *cached);
  print_line("bare pipeline: curl list + find stat walk", *walk_pipeline);
  print_line("  of which the stat walk alone", *walk);
  print_line("generate_hash_file", *generation,
             fmt::format("  {:.2f} GB/s", generation_rate / kGB));
  if (speed)
    std::cout << fmt::format("  openssl speed -multi {}: {:.2f} GB/s\n", cores, *speed / kGB);
  auto part = [](const std::optional<Measured>& m) {
    return m ? fmt::format("{:.3f} s", m->seconds) : std::string("failed");
  };
  std::cout << fmt::format("  cache alone: load {} ({} records), save {}\n", part(cache_load),
                           cache_map.size(), part(cache_save));
  std::cout << fmt::format(
      "  list: {} entries, {:.1f} MiB (served gzip, {:.1f} MiB); files to update after the checks: "
      "{} cold, {} cached\n",
      entries, static_cast<double>(list_text.size()) / kMiB,
      static_cast<double>(list_gzip_bytes) / kMiB, cold_stale, check.stale);

  std::cout << "\nRatios:\n";
  print_ratio("cold check / bare pipeline (speed)", bare_pipeline->seconds / cold->seconds,
              ">= 0.9");
  print_ratio("cached re-check / (curl list + stat walk) (time)",
              cached->seconds / walk_pipeline->seconds, "<= 1.5");
  if (std::isfinite(cold_phase))
    print_ratio("comparison phase / hashing loop alone (speed)", bare->seconds / cold_phase,
                "none");
  print_ratio("generate_hash_file / hashing loop alone (speed)", generation_rate / bare_rate,
              "none");
  if (speed) print_ratio("hashing loop alone / openssl speed", bare_rate / *speed, "none");

  std::cout << "\nMemory (VmHWM of the best round; growth over the RSS before it):\n";
  auto memory_line = [&](const std::string& what, const Measured& m) {
    std::cout << fmt::format("  {:<20} peak {:>8.1f} MiB, growth {:>8.1f} MiB\n", what,
                             mib_of(m.peak_kib), growth_mib(m));
  };
  memory_line("bare hashing loop", *bare);
  memory_line("generate_hash_file", *generation);
  memory_line("cold check", *cold);
  memory_line("cached re-check", *cached);
  return 0;
}

// Hostile lists: what the check holds is set against the list's text. The answer goes to JSON
// as the command's wrapper does, since a list of files to fetch is answered whole.
void measure_hostile(Bench& bench) {
  std::cout << "\nMemory on hostile lists (one round each; growth over the RSS before it):\n";
  for (HostileList& hostile : hostile_lists(bench.file_server)) {
    bench.served.set(std::move(hostile.gzip), "");
    std::string outcome;
    std::optional<Clock::time_point> compared_from;
    auto measured = best_of(1, [&] {
      CountingSink events;
      bench.log->clear();
      auto answer = run_task(kavo::services::get_files_to_update(events));
      compared_from = bench.log->started();
      if (!answer) {
        outcome = "refused: " + answer.error();
      } else {
        Json answered = kavo::services::file_infos_to_json(std::move(*answer));
        outcome = fmt::format("answered {} files to fetch", answered.size());
      }
      return true;
    });
    double text_mib = static_cast<double>(hostile.text_bytes) / kMiB;
    std::string comparison = compared_from
                                 ? fmt::format(", the last {:.2f} s from the list's end on",
                                               seconds_since(*compared_from))
                                 : std::string();
    std::cout << fmt::format(
        "  {}: text {:.0f} MiB, sent {:.2f} MiB\n    growth {:.1f} MiB ({:.2f}x the text), {:.2f} "
        "s (cpu {:.2f} s){}; {}\n",
        hostile.name, text_mib, static_cast<double>(bench.served.gzip.size()) / kMiB,
        growth_mib(*measured), growth_mib(*measured) / text_mib, measured->seconds,
        measured->cpu_seconds, comparison, outcome);
  }
}

int run(int argc, char** argv) {
  std::optional<Options> options = parse_options(argc, argv);
  if (!options) return usage();
  Bench bench{.options = *options};
  FixtureShape shape = shape_for(options->size);
  if (!ensure_fixture(options->root, shape)) {
    std::cerr << "Could not build the fixture in " << options->root << "\n";
    return 1;
  }
  bench.game = options->root / "game";

  // The launcher finds its game folder through its settings file under XDG_CONFIG_HOME.
  fs::path config_home = options->root / "config";
  fs::create_directories(config_home / "BrightfoldData" / "Quellmoor");
  std::ofstream(config_home / "BrightfoldData" / "Quellmoor" / "kavo_config.ini")
      << "[game]\r\nlang=GER\r\npath=" << bench.game.string() << "\r\n";
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  kavo::log::set_max_level(kavo::log::Level::Info);
  static ComparisonStartLog comparison_log;
  kavo::log::set_logger(&comparison_log);
  bench.log = &comparison_log;

  kavo::Result<std::string> list_url = kavolib::config::get_config_value("HASH_FILE_URL");
  kavo::Result<std::string> file_server = kavolib::config::get_config_value("FILE_SERVER_URL");
  if (!list_url || !file_server) {
    std::cerr << "No list or file address in the built-in settings\n";
    return 1;
  }
  bench.list_url = *list_url;
  bench.file_server = *file_server;
  ServedList& served = bench.served;
  bench.server.routes().Get(
      path_of_url(bench.list_url), [&served](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard hold(served.lock);
        // The content type keeps the server from compressing the stored gzip again.
        if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
          res.set_header("Content-Encoding", "gzip");
          res.set_content(served.gzip, "application/octet-stream");
        } else {
          res.set_content(served.plain, "application/json");
        }
      });
  bench.server.start();
  bench.server.redirect_clients_here();

  if (options->part != "hostile") {
    if (int failed = measure_speed(bench); failed != 0) return failed;
  }
  if (options->part != "speed") measure_hostile(bench);

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << fmt::format("\nProcess peak (getrusage ru_maxrss) {:.1f} MiB\n",
                           static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = run(argc, argv);
  kavo::runtime::shutdown();
  return status;
}
