/*
 * Checks parse_json on three fronts. First, arrays and objects nested deeper than
 * kJsonLimits.max_depth are refused with one fixed depth message. Second, a well-formed document
 * dumps back unchanged. Third, every syntax error names a line and column but never quotes the
 * text it read. The depth cases are built by the two helpers at the top, so the limit itself is
 * never written into the test.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo {
namespace {

// For a depth of 3 this returns "[[[]]]": every opening bracket comes first, so the nesting depth
// equals the argument.
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// For a depth of 2 this returns {"a":{"a":1}}. Each level is an object with one member "a", and
// the innermost value is 1, so the depth equals the argument.
std::string nested_objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimitWithAParseError) {
  // The cases are derived from the parser's own limit, so "at the limit" and "one past" follow
  // whatever limit the parser applies.
  const size_t limit = kJsonLimits.max_depth;
  const std::string too_deep =
      "parse error: arrays and objects nested deeper than " + std::to_string(limit) + " levels";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Each refused case, whether unclosed, followed by more members or buried in a wider document,
  // must give the same depth error and not a later syntax error. The last case nests limit-1
  // levels twice, inside one outer array, so each branch reaches exactly 1 + (limit-1) = limit:
  // depth is counted per path, not summed.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested_arrays(limit), true},
      {"objects at the limit", nested_objects(limit), true},
      {"arrays one past the limit", nested_arrays(limit + 1), false},
      {"objects one past the limit", nested_objects(limit + 1), false},
      {"100,000 arrays", nested_arrays(100'000), false},
      {"100,000 objects", nested_objects(100'000), false},
      {"100,000 openings, never closed", std::string(100'000, '['), false},
      {"a deep member followed by another", R"({"a":)" + nested_arrays(100'000) + R"(,"b":1})",
       false},
      {"mixed, deep inside a wide document",
       R"({"files":[1,2,{"x":)" + nested_arrays(100'000) + "}]}", false},
      {"brackets inside a text do not count", R"([")" + nested_arrays(1000) + R"("])", true},
      {"levels closed again do not add up",
       "[" + nested_arrays(limit - 1) + "," + nested_arrays(limit - 1) + "]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!c.accepted && !parsed) {
      EXPECT_EQ(parsed.error(), too_deep);
    }
  }
}

TEST(ParseJson, KeepsTheValueAndReportsSyntaxErrorsWithTheirPlace) {
  // Key "b" comes before "a", so the exact dump shows that member order is kept rather than
  // sorted.
  Result<Json> parsed = parse_json(R"({"b":1,"a":[true,null,"x",2.5,-3]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->dump(), R"({"b":1,"a":[true,null,"x",2.5,-3]})");

  struct Case {
    std::string text;
    std::string error;
  };
  // Columns are 1-based and point one past the last character at end of input. "{\"a\":" has 5
  // characters, so the error sits at column 6. In "[1] x" the column is 5, where the x stands.
  const std::vector<Case> cases = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"{\"a\":",
       "parse error at line 1, column 6: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"[1] x",
       "parse error at line 1, column 5: syntax error while parsing value - invalid "
       "literal; expected end of input"},
      {"\"\xff\"",
       "parse error at line 1, column 2: syntax error while parsing value - invalid "
       "string: ill-formed UTF-8 byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Json> failed = parse_json(c.text);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
  }
}

// The text may hold a password or a token: a parse error names the place and the kind of the
// fault and never what was read, whatever the reader's own words in the text.
TEST(ParseJson, ErrorsNeverQuoteTheTextRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string kPrefix = "parse error at line 1, column ";
  // For the first case, { is column 1, "password" ends at 11, the colon is 12, the quote is 13,
  // and SECRET-abc fills 14 to 23, so the missing quote is reported at 24. The overflow case
  // carries no place at all.
  const std::vector<Case> cases = {
      {R"({"password":"SECRET-abc)",
       kPrefix + "24: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"password":"SECRET-\ud800-"})",
       kPrefix + "27: syntax error while parsing value - invalid string: surrogate "
                 "U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"{\"password\":\"SECRET-\x01\"}",
       kPrefix + "21: syntax error while parsing value - invalid string: control character "
                 "U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"password":SECRET})",
       kPrefix + "13: syntax error while parsing value - invalid literal"},
      // The text imitates the reader's own words around what it read.
      {R"({"password":"SECRET'; expected end of input)",
       kPrefix + "44: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"password":"SECRET'; expected SECRET)",
       kPrefix + "38: syntax error while parsing value - invalid string: missing closing quote"},
      {R"([1, tSECRET])", kPrefix + "6: syntax error while parsing value - invalid literal"},
      {"[1e999999]", "parse error: number overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Json> failed = parse_json(c.text);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
    // The marker and the digits of the overflowing exponent are both checked, so neither a quoted
    // string nor a quoted number can leak into the message.
    EXPECT_EQ(failed.error().find("SECRET"), std::string::npos);
    EXPECT_EQ(failed.error().find("999"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavo
