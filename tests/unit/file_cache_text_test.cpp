// The cache document is read by a quick scan when it has the form the launcher writes, and by
// the general JSON reader otherwise. Both must give the same map, or the same refusal, for any
// text; these cases sit on the border between the two.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/file_check/file_cache.h"

namespace kavo::services {
namespace {

const std::string kHash(64, 'c');

std::string record(std::string_view key, uint64_t secs, uint32_t nanos) {
  return std::string(key) + R"(:{"hash":")" + kHash + R"(","last_modified":{"secs_since_epoch":)" +
         std::to_string(secs) + R"(,"nanos_since_epoch":)" + std::to_string(nanos) + "}}";
}

TEST(FileCacheText, QuickAndGeneralFormsReadAlike) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<FileCacheMap> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {"own form", "{" + record(R"("a/b.bin")", 7, 8) + "," + record(R"("c.bin")", 9, 0) + "}",
       FileCacheMap{{"a/b.bin", {kHash, {7, 8}}}, {"c.bin", {kHash, {9, 0}}}}},
      {"escaped key", "{" + record(R"("q\"u\\o\te")", 1, 2) + "}",
       FileCacheMap{{"q\"u\\o\te", {kHash, {1, 2}}}}},
      {"non-ASCII key", "{" + record("\"V7Game/\xC3\xBC.bin\"", 1, 2) + "}",
       FileCacheMap{{"V7Game/\xC3\xBC.bin", {kHash, {1, 2}}}}},
      {"key that is not UTF-8", "{" + record("\"bad\xFF.bin\"", 1, 2) + "}", std::nullopt},
      {"raw control character in key", "{" + record("\"a\x01.bin\"", 1, 2) + "}", std::nullopt},
      {"blanks between tokens",
       "{ \"a\" : { \"hash\" : \"" + kHash +
           "\", \"last_modified\" : { \"secs_since_epoch\" : 3, \"nanos_since_epoch\" : 4 } } }\n",
       FileCacheMap{{"a", {kHash, {3, 4}}}}},
      {"fields in another order",
       R"({"a":{"last_modified":{"nanos_since_epoch":6,"secs_since_epoch":5},"hash":")" + kHash +
           R"("}})",
       FileCacheMap{{"a", {kHash, {5, 6}}}}},
      {"a key twice keeps the last",
       "{" + record(R"("a")", 1, 1) + "," + record(R"("a")", 2, 2) + "}",
       FileCacheMap{{"a", {kHash, {2, 2}}}}},
      {"leading zero",
       R"({"a":{"hash":")" + kHash +
           R"(","last_modified":{"secs_since_epoch":01,"nanos_since_epoch":0}}})",
       std::nullopt},
      {"fraction",
       R"({"a":{"hash":")" + kHash +
           R"(","last_modified":{"secs_since_epoch":1.0,"nanos_since_epoch":0}}})",
       std::nullopt},
      {"seconds beyond 64 bits",
       R"({"a":{"hash":")" + kHash +
           R"(","last_modified":{"secs_since_epoch":99999999999999999999,"nanos_since_epoch":0}}})",
       std::nullopt},
      {"text after the object", "{" + record(R"("a")", 1, 2) + "}x", std::nullopt},
      {"second object after the first", "{" + record(R"("a")", 1, 2) + "}{}", std::nullopt},
      {"cut short", "{" + record(R"("a")", 1, 2), std::nullopt},
      {"empty object", "{}", FileCacheMap{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FileCacheMap> read = file_cache_from_text(c.text);
    if (!c.want) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *c.want);
  }
}

TEST(FileCacheText, KeysThatNeedEscapingSurviveTheRoundTrip) {
  FileCacheMap cache = {
      {"quote\".bin", {kHash, {1, 2}}},
      {"back\\slash.bin", {kHash, {3, 4}}},
      {"line\nbreak.bin", {kHash, {5, 6}}},
      {"V7Game/\xC3\xBC.bin", {kHash, {7, 8}}},
      {"", {"", {0, 0}}},
  };
  Result<FileCacheMap> back = file_cache_from_text(file_cache_to_text(cache));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, cache);

  // Bytes that are not UTF-8 cannot stand in a JSON document; they are written as U+FFFD
  // rather than making the whole file unreadable.
  Result<FileCacheMap> replaced =
      file_cache_from_text(file_cache_to_text({{"bad\xFF.bin", {kHash, {1, 2}}}}));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, (FileCacheMap{{"bad\xEF\xBF\xBD.bin", {kHash, {1, 2}}}}));
}

}  // namespace
}  // namespace kavo::services
