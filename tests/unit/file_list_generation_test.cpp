// The file-list generation's pure rules: which paths stay out, and how a duration is written.

#include "services/file_check/file_list_generation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

TEST(FileListGenerationRulesTest, SkipRules) {
  const std::set<std::string> skip = services::build_skip_list();
  EXPECT_EQ(skip.size(), 20u);
  struct Case {
    const char* name;
    std::string path;
    std::string folder;
    bool want;
  };
  // Every file directly in the folder is skipped, and so is the folder itself. Rules below the
  // folder match by prefix, so LogsOld counts, but they are case-sensitive. A path outside the
  // folder is not skipped, nor is a sibling whose name only starts the same, nor a path that is
  // not UTF-8.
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

TEST(FileListGenerationRulesTest, DurationTextPicksTheUnitAndTrimsZeros) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string want;
  };
  // The largest unit the value reaches is chosen and trailing zeros are trimmed. For example,
  // 850500 µs becomes 850.5 ms and 2 s loses its decimals entirely, while 1000000001 ns keeps all
  // nine decimals to show its last nanosecond.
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

}  // namespace
}  // namespace kavo::testing
