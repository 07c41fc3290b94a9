/*
 * Checks the typed readers of Args, which take one key from a command's JSON arguments and give
 * either the value or an error text starting "invalid args `key` for command `name`: ". The cases
 * cover integer ranges, fraction and exponent forms, wrong JSON kinds, absent and null keys, and
 * arguments that are not an object. When the arguments are not an object, every key counts as
 * missing.
 */
#include "bridge/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo::bridge {
namespace {

// Raw JSON text, because fraction forms such as 5.0 never come out of the page's
// JSON.stringify and can only be tested below the bridge.
Json parse(const char* text) {
  return Json::parse(text);
}

TEST(Args, SignedThirtyTwoBitIntegers) {
  struct Case {
    const char* args;
    std::optional<int32_t> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {R"({"userNo": 2147483647})", 2147483647},
      {R"({"userNo": -2147483648})", -2147483647 - 1},
      {R"({"userNo": 0})", 0},
      {R"({"userNo": 2147483648})", std::nullopt},
      {R"({"userNo": -2147483649})", std::nullopt},
      {R"({"userNo": 5.0})", std::nullopt},
      {R"({"userNo": 1e3})", std::nullopt},
      {R"({"userNo": "5"})", std::nullopt},
      {R"({"userNo": null})", std::nullopt},
      {R"({"userNo": true})", std::nullopt},
      {R"({"userNo": 18446744073709551615})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = Args("set_auth_info", parse(c.args)).i32("userNo");
    if (c.want) {
      // The streamed got.error() is evaluated only when the assertion fails, that is only when got
      // holds an error.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the prefix is fixed here; the text after it depends on the kind of value refused.
      EXPECT_TRUE(got.error().starts_with("invalid args `userNo` for command `set_auth_info`: "))
          << got.error();
    }
  }
}

// There are two layers. The outer result says whether the key was accepted, and the inner optional
// says whether it held a value. So an absent key and null both give an accepted empty optional,
// while -1, 1.5, 2^64 and a numeric string are refused.
TEST(Args, OptionalUnsignedSixtyFourBitIntegers) {
  struct Case {
    const char* args;
    bool ok;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {R"({})", true, std::nullopt},
      {R"({"resumeDownloaded": null})", true, std::nullopt},
      {R"({"resumeDownloaded": 0})", true, 0},
      {R"({"resumeDownloaded": 18446744073709551615})", true, UINT64_MAX},
      {R"({"resumeDownloaded": -1})", false, std::nullopt},
      {R"({"resumeDownloaded": 1.5})", false, std::nullopt},
      {R"({"resumeDownloaded": 18446744073709551616})", false, std::nullopt},
      {R"({"resumeDownloaded": "12"})", false, std::nullopt},
      {R"([1, 2])", true, std::nullopt},  // not an object: every key is missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = Args("download_all_files", parse(c.args)).optional_u64("resumeDownloaded");
    // Here got may hold a value while the assertion fails, so the ternary keeps error() from being
    // called on a success.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Keys match by exact case, so HashAll counts as absent. A refused value is named by its JSON
// kind: strings are quoted, integers are put in backticks and objects are called map.
TEST(Args, OptionalBooleans) {
  struct Case {
    const char* args;
    std::optional<bool> want;  // when accepted
    std::string error;         // empty: accepted
  };
  const std::string prefix = "invalid args `hashAll` for command `get_files_to_update`: ";
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, ""},
      {R"({"hashAll": null})", std::nullopt, ""},
      {R"({"hashAll": true})", true, ""},
      {R"({"hashAll": false})", false, ""},
      {R"({"HashAll": 1})", std::nullopt, ""},  // another key
      {R"([true])", std::nullopt, ""},          // not an object: every key is missing
      {R"({"hashAll": "true"})", std::nullopt,
       prefix + "invalid type: string \"true\", expected a boolean"},
      {R"({"hashAll": 1})", std::nullopt, prefix + "invalid type: integer `1`, expected a boolean"},
      {R"({"hashAll": {}})", std::nullopt, prefix + "invalid type: map, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = Args("get_files_to_update", parse(c.args)).optional_boolean("hashAll");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// A null, a bare string and an object without the exact key all give the same missing-key text.
// Only a present key of the wrong kind gives a type text.
TEST(Args, MissingKeyTextsAndTypeTexts) {
  struct Case {
    const char* args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({})",
       "invalid args `enabled` for command `set_logging`: command set_logging missing required key "
       "enabled"},
      {R"(null)",
       "invalid args `enabled` for command `set_logging`: command set_logging missing required key "
       "enabled"},
      {R"("enabled")",
       "invalid args `enabled` for command `set_logging`: command set_logging missing required key "
       "enabled"},
      {R"({"Enabled": true})",
       "invalid args `enabled` for command `set_logging`: command set_logging missing required key "
       "enabled"},
      {R"({"enabled": "true"})",
       "invalid args `enabled` for command `set_logging`: invalid type: string \"true\", expected "
       "a "
       "boolean"},
      {R"({"enabled": 1})",
       "invalid args `enabled` for command `set_logging`: invalid type: integer `1`, expected a "
       "boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = Args("set_logging", parse(c.args)).boolean("enabled");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
  // Extra keys beside the one read do not cause a refusal.
  EXPECT_EQ(Args("set_logging", parse(R"({"enabled": false, "extra": 1})")).boolean("enabled"),
            false);
}

TEST(Args, TextsAreStrings) {
  EXPECT_EQ(Args("c", parse(R"({"language": "FRA"})")).text("language"), "FRA");
  // text does not turn the number 3 into "3"; any non-string is refused.
  auto number = Args("set_auth_info", parse(R"({"characterCount": 3})")).text("characterCount");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error(),
            "invalid args `characterCount` for command `set_auth_info`: invalid type: integer "
            "`3`, expected a string");
}

// The shell's functions: a value as sent (null when absent), a text with its default.
TEST(Args, OptionalValuesAndTextsWithDefaults) {
  // optional hands back whatever was sent, so 7 stays the number 7. text_or falls back to its
  // default for any non-string, null or absent key, but keeps the empty string because it is a
  // string.
  struct Case {
    std::string args;
    Json value;         // optional("title")
    std::string title;  // text_or("title", "Select Folder")
  };
  const std::vector<Case> cases = {
      {R"({"title": "Pick"})", "Pick", "Pick"},
      {R"({})", nullptr, "Select Folder"},
      {R"({"title": null})", nullptr, "Select Folder"},
      {R"({"title": 7})", 7, "Select Folder"},
      {R"({"title": ""})", "", ""},
      {R"(["title"])", nullptr, "Select Folder"},
      {R"("title")", nullptr, "Select Folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Json sent = parse(c.args.c_str());
    Args args("dialog.open", sent);
    EXPECT_EQ(args.optional("title"), c.value);
    EXPECT_EQ(args.text_or("title", "Select Folder"), c.title);
  }
}

}  // namespace
}  // namespace kavo::bridge
