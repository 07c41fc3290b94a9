// The file check as the page calls it: the headless runner (a copy of its own, so the file
// cache beside it belongs to this test) against a file list served by the local HTTPS server,
// over a game folder made here.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/file_server_url.h"
#include "kavolib/config.h"
#include "services/game_files/sha256.h"
#include "support/fault_server.h"
#include "support/gzip.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kListPath = "/gameserver/hash-file.json";

std::string config_value(const char* key) {
  Result<std::string> value = kavolib::config::get_config_value(key);
  EXPECT_TRUE(value.has_value());
  return value.value_or("");
}

std::string list_url() {
  return config_value("HASH_FILE_URL");
}

std::string bytes_of(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 % 251);
  return bytes;
}

Json entry(std::string_view path, std::string_view hash, uint64_t size) {
  return {{"path", path}, {"hash", hash}, {"size", size}, {"url", file_server_url(path)}};
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

// Every path beneath `root` with its type and content, to show nothing was touched.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string key = fs::relative(item.path(), root).string();
    if (item.is_symlink())
      seen[key] = "link:" + fs::read_symlink(item.path()).string();
    else if (item.is_regular_file())
      seen[key] = "file:" + read_file(item.path());
    else
      seen[key] = "other";
  }
  return seen;
}

// One scripted answer of the list address: a status and body, or a response made by `respond`.
struct ListAnswer {
  int status = 200;
  std::string body;
  std::function<void(httplib::Response&)> respond;
};

class FileCheckTest : public ::testing::Test {
 protected:
  FileCheckTest() {
    fs::create_directories(game_);
    fs::create_directories(work_);
    place_program(KAVO_HEADLESS_TESTBED_PATH, exe_);
    write_file(config_home_ / "BrightfoldData" / "Quellmoor" / "kavo_config.ini",
               "[game]\r\nlang=GER\r\npath=" + game_.string() + "\r\n");
    server_.routes().Get(kListPath, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++requests_;
      ListAnswer answer = answers_.size() > 1 ? answers_.front() : answers_.back();
      if (answers_.size() > 1) answers_.erase(answers_.begin());
      res.status = answer.status;
      if (answer.respond)
        answer.respond(res);
      else
        res.set_content(answer.body, "application/json");
    });
    server_.start();
  }

  // The answers in turn; the last one repeats.
  void serve(std::vector<ListAnswer> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    requests_ = 0;
  }
  void serve_list(const Json& files) { serve({{200, Json{{"files", files}}.dump()}}); }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  HeadlessRunner start(std::optional<int> port = std::nullopt) {
    return HeadlessRunner({.exe = exe_,
                           .env = {{"XDG_CONFIG_HOME", config_home_.string()}},
                           .cwd = work_,
                           .server_port = port.value_or(server_.port())});
  }

  // The cache's members stand in no defined order: compare them sorted by key.
  nlohmann::json cache_file() {
    return nlohmann::json::parse(read_file(exe_.parent_path() / "file_cache.json"));
  }

  TempDir temp_;
  fs::path game_ = temp_ / "game";
  fs::path outside_ = temp_ / "outside";
  fs::path work_ = temp_ / "work";
  fs::path exe_ = temp_ / "install" / "kavo-headless";
  fs::path config_home_ = temp_ / "config";
  TlsServer server_;

 private:
  std::mutex mutex_;
  std::vector<ListAnswer> answers_ = {{404, ""}};
  int requests_ = 0;
};

std::vector<Json> events_named(const HeadlessRunner& runner, std::string_view name) {
  std::vector<Json> found;
  for (const Json& line : runner.events())
    if (line["event"] == name) found.push_back(line["payload"]);
  return found;
}

nlohmann::json sorted(const Json& value) {
  return nlohmann::json::parse(value.dump());
}

// The record the cache should hold for `file`, its time as the system reports it.
Json cached_record(const fs::path& file, const std::string& hash) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return {
      {"hash", hash},
      {"last_modified",
       {{"secs_since_epoch", info.st_mtim.tv_sec}, {"nanos_since_epoch", info.st_mtim.tv_nsec}}}};
}

TEST_F(FileCheckTest, AnswersInListOrderWithEventsAndFillsTheCache) {
  const std::string big = bytes_of(2 * 1024 * 1024 + 5, 'g');  // more than one read
  const std::string cased = bytes_of(5000, 'u');
  const std::string stale = bytes_of(700, 's');
  write_file(game_ / "Binaries" / "big.bin", big);
  write_file(game_ / "upper.bin", cased);
  write_file(game_ / "stale.bin", stale);
  write_file(game_ / "short.bin", bytes_of(100, 'h'));
  write_file(game_ / "long.bin", bytes_of(400, 'l'));
  fs::create_directories(game_ / "folder.bin");
  ASSERT_EQ(::mkfifo((game_ / "pipe.bin").c_str(), 0600), 0);
  const std::string big_hash = services::sha256_hex(big);
  const std::string cased_hash = services::sha256_hex(cased);
  const std::string stale_hash = services::sha256_hex(stale);
  const std::string other = services::sha256_hex("other");

  const Json list = Json::array({
      entry("V7Game/missing.bin", other, 300), entry("Binaries/big.bin", big_hash, big.size()),
      entry("short.bin", other, 300),
      entry("upper.bin", upper(cased_hash), cased.size()),  // letter case does not matter
      entry("long.bin", other, 300), entry("stale.bin", other, stale.size()),
      entry("folder.bin", other, 4096),  // a folder never counts as the file
      entry("pipe.bin", other, 10),      // nor does a pipe, and it is never opened
  });
  serve_list(list);
  HeadlessRunner runner = start();
  Json answer = runner.call("get_files_to_update");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  auto want = [&](size_t index, uint64_t existing) {
    Json record = list[index];
    if (existing != 0) record["existing_size"] = existing;
    return record;
  };
  EXPECT_EQ(answer["ok"], Json::array({want(0, 0), want(2, 100), want(4, 0), want(5, 0), want(6, 0),
                                       want(7, 0)}));
  EXPECT_EQ(requests(), 1);
  // The missing file's folder was not made by the check.
  EXPECT_FALSE(fs::exists(game_ / "V7Game"));

  std::vector<Json> progress = events_named(runner, "file_check_progress");
  ASSERT_EQ(progress.size(), list.size() + 1);
  std::set<std::string> reported;
  std::set<uint64_t> counts;
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    reported.insert(progress[i]["current_file"].get<std::string>());
    counts.insert(progress[i]["current_count"].get<uint64_t>());
    EXPECT_EQ(progress[i]["total_files"], list.size());
    EXPECT_DOUBLE_EQ(progress[i]["progress"].get<double>(),
                     progress[i]["current_count"].get<double>() / list.size() * 100.0);
  }
  EXPECT_EQ(reported.size(), list.size());
  EXPECT_EQ(counts.size(), list.size());
  EXPECT_EQ(*counts.rbegin(), list.size());
  const Json& last = progress.back();
  std::vector<std::string> keys;
  for (const auto& item : last.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"current_file", "progress", "current_count",
                                            "total_files", "elapsed_time", "files_to_update"}));
  EXPECT_EQ(last["current_file"], "");
  EXPECT_EQ(last["progress"], 100.0);
  EXPECT_TRUE(last["progress"].is_number_float());
  EXPECT_EQ(last["current_count"], list.size());
  EXPECT_EQ(last["files_to_update"], 6);
  EXPECT_TRUE(last["elapsed_time"].is_number_float());

  std::vector<Json> completed = events_named(runner, "file_check_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["total_files"], list.size());
  EXPECT_EQ(completed[0]["files_to_update"], 6);
  EXPECT_EQ(completed[0]["total_size"], 300 + 300 + 300 + stale.size() + 4096 + 10);
  EXPECT_TRUE(completed[0]["total_time_seconds"].is_number_unsigned());
  EXPECT_TRUE(completed[0]["average_time_per_file_ms"].is_number_float());

  // Only the files whose length matched were hashed; the cache holds what was computed.
  EXPECT_EQ(cache_file(),
            sorted({{"Binaries/big.bin", cached_record(game_ / "Binaries" / "big.bin", big_hash)},
                    {"upper.bin", cached_record(game_ / "upper.bin", cased_hash)},
                    {"stale.bin", cached_record(game_ / "stale.bin", stale_hash)}}));

  EXPECT_EQ(runner.call("check_update_required")["ok"], true);
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(FileCheckTest, ASecondCheckTrustsTheCacheAndRehashesOnlyTouchedFiles) {
  const std::string kept = bytes_of(3000, 'k');
  const std::string touched = bytes_of(3000, 't');
  write_file(game_ / "kept.bin", kept);
  write_file(game_ / "touched.bin", touched);
  const Json list =
      Json::array({entry("kept.bin", services::sha256_hex(kept), kept.size()),
                   entry("touched.bin", services::sha256_hex(touched), touched.size())});
  serve_list(list);
  HeadlessRunner runner = start();
  EXPECT_EQ(runner.call("check_update_required")["ok"], false);

  // New bytes of the same length behind the old time: a file the check trusts is not read.
  const fs::file_time_type kept_time = fs::last_write_time(game_ / "kept.bin");
  write_file(game_ / "kept.bin", bytes_of(3000, 'X'));
  fs::last_write_time(game_ / "kept.bin", kept_time);
  // A new time with the same bytes: hashed once more, found equal, recorded with the new time.
  fs::last_write_time(game_ / "touched.bin", fs::last_write_time(game_ / "touched.bin") + 3s);

  EXPECT_EQ(runner.call("get_files_to_update")["ok"], Json::array());
  EXPECT_EQ(cache_file(),
            sorted({{"kept.bin", cached_record(game_ / "kept.bin", services::sha256_hex(kept))},
                    {"touched.bin",
                     cached_record(game_ / "touched.bin", services::sha256_hex(touched))}}));

  // Once the time moves too, the changed bytes are found.
  fs::last_write_time(game_ / "kept.bin", kept_time + 5s);
  EXPECT_EQ(runner.call("get_files_to_update")["ok"], Json::array({list[0]}));
  EXPECT_EQ(runner.finish(), 0);
}

// The file as it stands: a rewrite, even of the same text, is a new file (written beside it
// and renamed over it).
struct FileIdentity {
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  std::string text;
  bool operator==(const FileIdentity&) const = default;
};

void PrintTo(const FileIdentity& file, std::ostream* out) {
  *out << "inode " << file.inode << ", mtime " << file.mtime_ns << " ns, " << file.text.size()
       << " bytes";
}

FileIdentity identity_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
          read_file(file)};
}

TEST_F(FileCheckTest, ACheckThatLearnsNothingLeavesAReadableCacheAsItIs) {
  const std::string kept = bytes_of(3000, 'k');
  write_file(game_ / "kept.bin", kept);
  serve_list(Json::array({entry("kept.bin", services::sha256_hex(kept), kept.size()),
                          entry("missing.bin", std::string(64, 'a'), 10)}));
  const fs::path cache = exe_.parent_path() / "file_cache.json";
  HeadlessRunner runner = start();
  ASSERT_EQ(runner.call("check_update_required")["ok"], true);
  const FileIdentity first = identity_of(cache);

  // Everything vouched for by the cache, a missing file learns nothing either.
  EXPECT_EQ(runner.call("get_files_to_update")["ok"].size(), 1u);
  EXPECT_EQ(identity_of(cache), first);

  // A cache that cannot be read is written afresh, with what this check learnt: here nothing.
  serve_list(Json::array({entry("missing.bin", std::string(64, 'a'), 10)}));
  write_file(cache, "{not a cache");
  EXPECT_EQ(runner.call("check_update_required")["ok"], true);
  EXPECT_EQ(cache_file(), nlohmann::json::object());
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(FileCheckTest, TwoChecksAtOnceBothAnswerAndLeaveAValidCache) {
  std::vector<Json> list = {};
  for (int i = 0; i < 40; ++i) {
    std::string path = "Data/file" + std::to_string(i) + ".bin";
    std::string bytes = bytes_of(20000 + i, static_cast<char>('a' + i % 20));
    write_file(game_ / path, bytes);
    list.push_back(entry(path, i % 2 == 0 ? services::sha256_hex(bytes) : services::sha256_hex("x"),
                         bytes.size()));
  }
  serve_list(list);
  HeadlessRunner runner = start();
  runner.send_line(R"({"id": 101, "cmd": "get_files_to_update", "args": {}})");
  runner.send_line(R"({"id": 102, "cmd": "check_update_required", "args": {}})");
  Json first =
      runner.wait_for([](const Json& line) { return line.contains("id") && line["id"] == 101; });
  Json second =
      runner.wait_for([](const Json& line) { return line.contains("id") && line["id"] == 102; });
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"].size(), 20u);
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(cache_file().size(), 40u);
}

// A list of megabytes arrives in many pieces and is read in parts side by side; the answer and
// the cache are those of a small list.
TEST_F(FileCheckTest, ALargeListAnswersInListOrderAndCachesWhatWasHashed) {
  std::vector<Json> list;
  Json expected = Json::array();
  std::set<std::string> hashed;
  for (int i = 0; i < 6000; ++i) {
    std::string path = "Data/pack" + std::to_string(i / 500) + "/asset" + std::to_string(i) +
                       "-with-a-long-name-as-games-have.bin";
    if (i % 100 != 0) {
      list.push_back(entry(path, services::sha256_hex(path), 1000));
      expected.push_back(list.back());
      continue;
    }
    std::string bytes = bytes_of(1000, static_cast<char>(i % 250));
    write_file(game_ / path, bytes);
    bool current = i % 200 == 0;
    list.push_back(entry(path, services::sha256_hex(current ? bytes : path), bytes.size()));
    if (!current) expected.push_back(list.back());
    hashed.insert(path);
  }
  serve_list(list);
  HeadlessRunner runner = start();
  // 6000 entries and as many events take seconds of the sanitizers' time alone, over a minute
  // when the machine runs ten times as many threads as it has cores.
  Json answer = runner.call("get_files_to_update", Json::object(), std::chrono::seconds(240));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 500);
  EXPECT_EQ(answer["ok"], expected);
  // The burst of an event per file, from every core, reaches the output whole: each count once,
  // the closing events last and in their order, before the answer.
  std::vector<Json> lines = runner.lines();
  ASSERT_GE(lines.size(), 6003u);
  EXPECT_EQ(lines.back()["id"], answer["id"]);
  EXPECT_EQ(lines[lines.size() - 2]["event"], "file_check_completed");
  const Json& closing = lines[lines.size() - 3];
  EXPECT_EQ(closing["event"], "file_check_progress");
  EXPECT_EQ(closing["payload"]["current_file"], "");
  std::set<uint64_t> counts;
  for (size_t i = 0; i + 3 < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["event"], "file_check_progress") << lines[i].dump();
    counts.insert(lines[i]["payload"]["current_count"].get<uint64_t>());
  }
  EXPECT_EQ(counts.size(), 6000u);
  EXPECT_EQ(*counts.begin(), 1u);
  EXPECT_EQ(*counts.rbegin(), 6000u);
  std::set<std::string> cached;
  const nlohmann::json cache = cache_file();
  for (const auto& item : cache.items()) cached.insert(item.key());
  EXPECT_EQ(cached, hashed);
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(FileCheckTest, HostileEntriesAreLeftOutAndNothingOutsideIsTouched) {
  fs::create_directories(outside_ / "deep");
  write_file(outside_ / "secret.txt", "secret");
  write_file(game_ / "inside.bin", "inside");
  fs::create_directory_symlink(outside_, game_ / "link");
  fs::create_symlink(outside_ / "secret.txt", game_ / "secret.bin");
  const auto outside_before = snapshot(outside_);
  const auto game_before = snapshot(game_);

  const std::string good = services::sha256_hex("x");
  const std::string secret = services::sha256_hex("secret");
  Json bad_size_float = entry("float.bin", good, 1);
  bad_size_float["size"] = 10.0;
  Json bad_size_text = entry("text.bin", good, 1);
  bad_size_text["size"] = "5";
  Json bad_size_negative = entry("negative.bin", good, 1);
  bad_size_negative["size"] = -1;
  Json bad_size_huge = entry("huge.bin", good, 1);
  bad_size_huge["size"] = 1.8446744073709552e19;
  Json no_url = entry("nourl.bin", good, 1);
  no_url.erase("url");
  Json plain_http = entry("http.bin", good, 1);
  plain_http["url"] = "http://example.com/http.bin";
  Json foreign = entry("foreign.bin", good, 1);
  foreign["url"] = "https://attacker.example/foreign.bin";
  Json no_hash = entry("nohash.bin", good, 1);
  no_hash.erase("hash");

  const Json list = Json::array({
      entry("../outside/secret.txt", secret, 6),
      entry((outside_ / "secret.txt").string(), secret, 6),
      entry("link/deep/new/file.bin", good, 1),
      entry("link/secret.txt", secret, 6),
      entry("secret.bin", secret, 6),
      entry("a\\b.bin", good, 1),
      entry("./inside.bin", good, 1),
      entry("sub//inside.bin", good, 1),
      entry(".", good, 1),
      entry("", good, 1),
      entry("zero.bin", good, 0),
      bad_size_float,
      bad_size_text,
      bad_size_negative,
      bad_size_huge,
      entry("empty-hash.bin", "", 1),
      entry("short-hash.bin", good.substr(1), 1),
      entry("not-hex.bin", std::string(64, 'z'), 1),
      no_hash,
      no_url,
      plain_http,
      foreign,
      42,
      "inside.bin",
      entry("missing.bin", good, 1),  // the one sound entry
  });
  serve_list(list);
  HeadlessRunner runner = start();
  Json answer = runner.call("get_files_to_update");
  EXPECT_EQ(answer["ok"], Json::array({list.back()})) << answer.dump();

  std::vector<Json> progress = events_named(runner, "file_check_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["current_file"], "missing.bin");
  EXPECT_EQ(progress[0]["current_count"], 1);
  EXPECT_EQ(progress[1]["current_count"], list.size());
  EXPECT_EQ(progress[1]["total_files"], list.size());
  EXPECT_EQ(progress[1]["progress"], 100.0);
  EXPECT_EQ(events_named(runner, "file_check_completed")[0]["files_to_update"], 1);
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(snapshot(outside_), outside_before);
  EXPECT_EQ(snapshot(game_), game_before);
  EXPECT_EQ(cache_file(), nlohmann::json::object());
}

TEST_F(FileCheckTest, AnEmptyListAnswersEmptyWithFinalEvents) {
  serve_list(Json::array());
  HeadlessRunner runner = start();
  EXPECT_EQ(runner.call("get_files_to_update")["ok"], Json::array());
  std::vector<Json> progress = events_named(runner, "file_check_progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["progress"], 100.0);
  EXPECT_EQ(progress[0]["current_count"], 0);
  EXPECT_EQ(progress[0]["total_files"], 0);
  std::vector<Json> completed = events_named(runner, "file_check_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["total_files"], 0);
  EXPECT_EQ(completed[0]["files_to_update"], 0);
  EXPECT_EQ(completed[0]["total_size"], 0);
  EXPECT_EQ(completed[0]["average_time_per_file_ms"], nullptr);
  EXPECT_EQ(cache_file(), nlohmann::json::object());
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(FileCheckTest, FetchFailuresRetryAsTheirKindSaysAndSendNoEvent) {
  const std::string url = list_url();
  const std::string sound = Json{{"files", Json::array()}}.dump();
  struct Case {
    const char* name;
    std::vector<ListAnswer> answers;
    int want_requests;
    Json want;  // the answer line without its id
    std::chrono::milliseconds least_wait;
  };
  const std::vector<Case> cases = {
      {"not found at once", {{404, "gone"}}, 1, {{"err", "Hash file not found at " + url}}, 0ms},
      {"unavailable three times",
       {{503, ""}},
       3,
       {{"err", "Failed to fetch hash file: HTTP 503 Service Unavailable"}},
       1500ms},
      {"unavailable, then there", {{503, ""}, {502, ""}, {200, sound}}, 3, {{"ok", false}}, 1500ms},
      {"not JSON",
       {{200, "{\"files\": ["}},
       1,
       {{"err",
         "Failed to parse hash file as JSON: error decoding response body for url (" + url + ")"}},
       0ms},
      {"no files array",
       {{200, R"({"files": {"a": 1}})"}},
       1,
       {{"err", "Invalid server hash file format"}},
       0ms},
      {"array root", {{200, "[]"}}, 1, {{"err", "Invalid server hash file format"}}, 0ms},
  };
  HeadlessRunner runner = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    auto began = std::chrono::steady_clock::now();
    Json answer = runner.call("check_update_required");
    answer.erase("id");
    EXPECT_EQ(answer, c.want);
    EXPECT_GE(std::chrono::steady_clock::now() - began, c.least_wait);
    EXPECT_EQ(requests(), c.want_requests);
  }
  EXPECT_EQ(runner.finish(), 0);
  // Only the sound list got as far as any event.
  EXPECT_EQ(events_named(runner, "file_check_completed").size(), 1u);
  EXPECT_EQ(events_named(runner, "file_check_progress").size(), 1u);
}

TEST_F(FileCheckTest, AnUnreachableServerIsTriedThreeTimes) {
  RefusedPort refused;
  HeadlessRunner runner = start(refused.port());
  auto began = std::chrono::steady_clock::now();
  const std::string url = list_url();
  EXPECT_EQ(
      runner.call("get_files_to_update")["err"],
      "Failed to fetch hash file from " + url + ": error sending request for url (" + url + ")");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_TRUE(runner.events().empty());
  EXPECT_EQ(runner.finish(), 0);
}

// A list nested past the reader's limit is refused as a broken list, wherever the depth sits;
// the runner lives on (before, copying or rendering such a value overflowed the stack).
TEST_F(FileCheckTest, DeeplyNestedListsAreRefusedWithoutACrash) {
  const std::string url = list_url();
  const std::string too_deep =
      "Failed to parse hash file as JSON: error decoding response body "
      "for url (" +
      url + "): arrays and objects nested deeper than 64 levels";
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100'000, '}');
  const Json sound = entry("sound.bin", services::sha256_hex("x"), 1);
  Json sound_with_depth = sound;
  sound_with_depth["x"] = Json::parse(arrays(60));  // 63 levels with the root, files and entry

  struct Case {
    const char* name;
    std::string body;
    Json want;  // the answer line without its id
  };
  const std::vector<Case> cases = {
      {"an entry that is a deep array",
       R"({"files":[)" + arrays(100'000) + "," + sound.dump() + "]}",
       {{"err", too_deep}}},
      {"a deep value before the keys of its entry",
       R"({"files":[{"x":)" + arrays(100'000) + R"(,"path":"a.bin"}]})",
       {{"err", too_deep}}},
      {"a deep value beside the files",
       R"({"deep":)" + arrays(100'000) + R"(,"files":[)" + sound.dump() + "]}",
       {{"err", too_deep}}},
      {"a chain of objects in an entry", R"({"files":[)" + objects + "]}", {{"err", too_deep}}},
      {"a root that only opens", std::string(200'000, '['), {{"err", too_deep}}},
      {"deep within the limit",
       Json{{"files", Json::array({sound_with_depth})}}.dump(),
       {{"ok", Json::array({sound})}}},
  };
  HeadlessRunner runner = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{200, c.body}});
    Json answer = runner.call("get_files_to_update");
    answer.erase("id");
    EXPECT_EQ(answer, c.want);
  }
  EXPECT_EQ(runner.finish(), 0);
}

// A small compressed body may inflate to any size. The list is refused as a broken body as soon
// as its inflated text passes the limit (128 MiB), not held whole and parsed.
TEST_F(FileCheckTest, AListThatInflatesPastTheLimitIsABrokenBody) {
  constexpr int kMiBs = 144;  // a whole list, just past the limit
  serve({{.respond = [](httplib::Response& res) {
    struct Bomb {
      GzipStream stream;
      int pieces = 0;
    };
    auto bomb = std::make_shared<Bomb>();
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider("application/octet-stream",
                                     [bomb](size_t, httplib::DataSink& sink) {
                                       static const std::string path(1 << 20, 'a');
                                       std::string bytes;
                                       if (bomb->pieces == 0)
                                         bytes = bomb->stream.add(R"({"files":[{"path":")");
                                       if (bomb->pieces < kMiBs) bytes += bomb->stream.add(path);
                                       if (bomb->pieces == kMiBs) {
                                         bytes = bomb->stream.add(R"("}]})");
                                         bytes += bomb->stream.finish();
                                       }
                                       if (!sink.write(bytes.data(), bytes.size())) return false;
                                       if (bomb->pieces++ == kMiBs) sink.done();
                                       return true;
                                     });
  }}});
  HeadlessRunner runner = start();
  const std::string url = list_url();
  // Making and inflating 144 MiB under the sanitizers takes minutes on two busy cores.
  EXPECT_EQ(
      runner.call("get_files_to_update", Json::object(), std::chrono::seconds(240))["err"],
      "Failed to parse hash file as JSON: request or response body error for url (" + url + ")");
  EXPECT_EQ(requests(), 1);
  EXPECT_TRUE(runner.events().empty());
  EXPECT_EQ(runner.finish(), 0);
}

// Entries of every wrong kind by the hundred thousand, inside the list and beside it: each is
// counted and left out as it streams by, and the one sound entry is answered.
TEST_F(FileCheckTest, AListOfJunkAnswersItsSoundEntry) {
  const Json sound = entry("sound.bin", services::sha256_hex("x"), 1);
  std::string junk;
  constexpr int kJunk = 200'000;
  for (int i = 0; i < kJunk; ++i) junk += i % 4 == 0 ? R"({"x":[]},)" : i % 4 == 1 ? "1," : "[1],";
  serve({{200, R"({"before":[)" + junk + R"(1],"files":[)" + junk + sound.dump() +
                   R"(],"after":")" + std::string(1 << 20, 'z') + R"("})"}});
  HeadlessRunner runner = start();
  EXPECT_EQ(runner.call("get_files_to_update")["ok"], Json::array({sound}));
  std::vector<Json> progress = events_named(runner, "file_check_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["current_file"], "sound.bin");
  EXPECT_EQ(progress[1]["total_files"], kJunk + 1);
  EXPECT_EQ(runner.finish(), 0);
}

// The root's last "files" is the list, as for the JSON library: entries of an earlier one,
// already taken in (and hashed ahead) as they arrived, count for nothing.
TEST_F(FileCheckTest, ALaterFilesMemberReplacesAnEarlierOne) {
  const std::string content = bytes_of(50'000, 'e');
  write_file(game_ / "Data" / "earlier.bin", content);
  const Json earlier = entry("Data/earlier.bin", services::sha256_hex("other"), content.size());
  const Json later = entry("Data/later.bin", services::sha256_hex("x"), 1);
  serve({{200, "{\"files\":[" + earlier.dump() + "],\"files\":[" + later.dump() + "]}"}});
  HeadlessRunner runner = start();
  EXPECT_EQ(runner.call("get_files_to_update")["ok"], Json::array({later}));
  std::vector<Json> progress = events_named(runner, "file_check_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["current_file"], "Data/later.bin");
  EXPECT_EQ(progress[1]["total_files"], 1);
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(cache_file(), nlohmann::json::object());
}

// Files are hashed while the list still arrives; what the check answers is still the state of
// each file when the list was whole. A file rewritten meanwhile (same length, new content) is
// found stale, a file only touched is hashed again and recorded with its new time.
TEST_F(FileCheckTest, FilesChangedWhileTheListArrivesAreJudgedAsTheyAreAtTheEnd) {
  const std::string original = bytes_of(300'000, 'o');
  const std::string rewritten = bytes_of(300'000, 'r');
  const std::string touched = bytes_of(200'000, 't');
  const std::string kept = bytes_of(100'000, 'k');
  write_file(game_ / "Data" / "changed.bin", original);
  write_file(game_ / "Data" / "touched.bin", touched);
  write_file(game_ / "Data" / "kept.bin", kept);
  const Json list = Json::array({entry("Data/changed.bin", services::sha256_hex(original), 300'000),
                                 entry("Data/touched.bin", services::sha256_hex(touched), 200'000),
                                 entry("Data/kept.bin", services::sha256_hex(kept), 100'000)});
  const std::string text = Json{{"files", list}}.dump();
  const size_t cut = text.size() - 2;  // every entry is in before the pause; "]}" comes after

  // The server sends all but the list's last two bytes, then waits for the test.
  struct Gate {
    std::mutex lock;
    std::condition_variable moved;
    bool first_part_sent = false;
    bool released = false;
    void set(bool Gate::*flag) {
      std::lock_guard hold(lock);
      this->*flag = true;
      moved.notify_all();
    }
    bool wait(bool Gate::*flag) {
      std::unique_lock hold(lock);
      return moved.wait_for(hold, scaled(30s), [&] { return this->*flag; });
    }
  };
  auto gate = std::make_shared<Gate>();
  serve({{.respond = [gate, cut, text](httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [gate, cut, text](size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) {
                                         sink.write(text.data(), cut);
                                         gate->set(&Gate::first_part_sent);
                                         return true;
                                       }
                                       gate->wait(&Gate::released);
                                       sink.write(text.data() + cut, text.size() - cut);
                                       sink.done();
                                       return true;
                                     });
  }}});
  HeadlessRunner runner = start();
  runner.send_line(R"({"id": 7, "cmd": "get_files_to_update", "args": {}})");
  bool sent = gate->wait(&Gate::first_part_sent);
  // Time for the files to be hashed ahead; the answer below holds whether or not they were.
  std::this_thread::sleep_for(300ms);
  const fs::path changed_file = game_ / "Data" / "changed.bin";
  const fs::path touched_file = game_ / "Data" / "touched.bin";
  write_file(changed_file, rewritten);
  fs::last_write_time(changed_file, fs::last_write_time(changed_file) + 5s);
  fs::last_write_time(touched_file, fs::last_write_time(touched_file) + 5s);
  gate->set(&Gate::released);
  ASSERT_TRUE(sent);

  Json answer =
      runner.wait_for([](const Json& line) { return line.contains("id") && line["id"] == 7; });
  EXPECT_EQ(answer["ok"], Json::array({list[0]})) << answer.dump();
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(
      cache_file(),
      sorted({{"Data/changed.bin", cached_record(changed_file, services::sha256_hex(rewritten))},
              {"Data/touched.bin", cached_record(touched_file, services::sha256_hex(touched))},
              {"Data/kept.bin",
               cached_record(game_ / "Data" / "kept.bin", services::sha256_hex(kept))}}));
}

}  // namespace
}  // namespace kavo::testing
