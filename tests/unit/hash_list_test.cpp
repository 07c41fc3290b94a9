// The file-list generation's pure rules: which paths stay out, and how a duration is written.

#include "services/hash_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json.h"
#include "services/hash_service.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

// The test fixes the skip list at exactly 20 entries.
TEST(HashListRulesTest, SkipRules) {
  const std::set<std::string> skip = services::build_skip_list();
  EXPECT_EQ(skip.size(), 20u);
  struct Case {
    const char* name;
    std::string path;
    std::string folder;
    bool want;
  };
  // Matching is case-sensitive and by plain string prefix: "LogsOld" is skipped because it starts
  // with "Logs". Files directly in the folder, and the folder itself, are skipped. With a trailing
  // slash on the folder, nested paths are kept and top-level files are still skipped. Paths
  // outside the folder are kept, as is a sibling whose name merely starts with the folder's name,
  // and so is a path that is not UTF-8.
  const std::vector<Case> cases = {
      {"top-level file", "/g/kavo/readme.txt", "/g/kavo", true},
      {"the list itself", "/g/kavo/hash-file.json", "/g/kavo", true},
      {"folder itself", "/g/kavo", "/g/kavo", true},
      {"a log", "/g/kavo/V7Game/Logs/today.txt", "/g/kavo", true},
      {"prefix of a longer name", "/g/kavo/V7Game/LogsOld/a.txt", "/g/kavo", true},
      {"other letter case", "/g/kavo/V7Game/LOGS/a.txt", "/g/kavo", false},
      {"settings file", "/g/kavo/V7Game/Config/V7UI.ini", "/g/kavo", true},
      {"other settings file", "/g/kavo/V7Game/Config/Other.ini", "/g/kavo", false},
      {"patch folder", "/g/kavo/$Patch/x.bin", "/g/kavo", true},
      {"folder with trailing slash", "/g/kavo/Binaries/a.dll", "/g/kavo/", false},
      {"trailing slash, top level", "/g/kavo/a.dll", "/g/kavo/", true},
      {"outside the folder", "/g/other/V7Game/Logs/a.txt", "/g/kavo", false},
      {"sibling with a longer name", "/g/kavo2/x/y.txt", "/g/kavo", false},
      {"not UTF-8", "/g/kavo/V7Game/Logs/\xff.txt", "/g/kavo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(services::should_skip_path(c.path, c.folder, skip), c.want);
  }
}

// The largest unit with a whole part of at least 1 is chosen, and trailing zeros are trimmed.
// 12345678900ns becomes "12.3456789s", 850500us becomes "850.5ms", and 1000000001ns keeps all nine
// decimals. Anything under 1µs stays in ns.
TEST(HashListRulesTest, DurationTextPicksTheUnitAndTrimsZeros) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {12345678900ns, "12.3456789s"},
      {2s, "2s"},
      {850500us, "850.5ms"},
      {1ms, "1ms"},
      {900us, "900µs"},
      {1500ns, "1.5µs"},
      {999ns, "999ns"},
      {0ns, "0ns"},
      {1000000001ns, "1.000000001s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(services::duration_text(c.elapsed), c.want);
  }
}

// The service's list is parsed in parts side by side; whatever the text, the answer must be the
// one a plain parse gives: the same document, or a refusal. Each case's entries sit in the
// middle of a list large enough to be split.
TEST(FileListParseTest, SameAnswerAsAPlainParse) {
  // Builds one complete file entry. entry(-1) gives "asset-1" with a size of 0.
  auto entry = [](int i) {
    return "{\"path\":\"Data/pack/asset" + std::to_string(i) + ".bin\",\"hash\":\"" +
           std::string(64, 'a') + "\",\"size\":" + std::to_string(i + 1) +
           ",\"url\":\"https://files.example/Data/pack/asset" + std::to_string(i) + ".bin\"}";
  };
  std::string filler;
  // 1600 entries with a comma after each. The same filler goes on both sides of the middle.
  for (int i = 0; i < 1600; ++i) filler += entry(i) + ",";
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  auto list = [&](const std::string& middle) {
    // The middle goes between two fillers and the list ends with entry(-1), so a valid list never
    // ends with a comma unless the case adds one.
    return "{\"files\":[" + filler + middle + "," + filler + entry(-1) + "]}";
  };
  const std::vector<Case> cases = {
      {"plain", list(entry(7)), true},
      {"white space everywhere",
       " \n{ \"files\" :\r\n[ " + filler + "\n" + entry(1) + " , " + filler + entry(2) + "\t] }\n",
       true},
      {"brackets, commas and quotes in strings", list(R"({"path":"a,]}[{\"b\\","url":"x\\\"],"})"),
       true},
      {"nested values", list(R"({"path":{"a":[1,[2,{"b":[]}]]},"size":[{},[]]})"), true},
      {"entries of other types", list(R"(1,null,"text",[],{},true,-2.5e3)"), true},
      {"a second key keeps the plain parse", "{\"files\":[" + filler + entry(0) + "],\"x\":1}",
       true},
      {"an empty entry", list(entry(1) + ",," + entry(2)), false},
      {"a comma before the end", "{\"files\":[" + filler + entry(0) + ",]}", false},
      {"an open string", list(R"({"path":"never closed})"), false},
      {"a stray byte", list("{\"path\":\"\xff\"}"), false},
      {"text after the end", list(entry(1)) + "x", false},
      {"crossed brackets", list(R"({"path":[1}])"), false},
      {"cut short", list(entry(1)).substr(0, 2 * filler.size()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With exceptions turned off, Json::parse returns a discarded value instead of throwing. That
    // result is the reference answer.
    Json want = Json::parse(c.text, nullptr, false);
    // Checks that the case's text really is valid or invalid as its flag says, so the comparison
    // below tests what it is meant to test.
    ASSERT_EQ(!want.is_discarded(), c.valid);
    Json got = services::parse_file_list(c.text);
    EXPECT_EQ(got.is_discarded(), want.is_discarded());
    if (!want.is_discarded()) {
      // Comparing the dumps checks the whole document, including key order and how numbers are
      // written.
      EXPECT_EQ(got.dump(), want.dump());
    }
  }
}

}  // namespace
}  // namespace kavo::testing
