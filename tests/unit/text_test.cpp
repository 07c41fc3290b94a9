/*
 * Checks the text helpers: finding the first invalid UTF-8 sequence, lossy repair, cutting to a
 * number of characters, trimming Unicode white space, root-locale case mapping and decoding by
 * charset label. Most tests are tables run under SCOPED_TRACE, so a failure names its case.
 * Expected values are written as raw bytes, so each case fixes the exact output bytes and not only
 * how they look.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace kavo::text {
namespace {

TEST(Utf8, DescribesTheFirstInvalidSequence) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> want;
  };
  // Indices count bytes from the start of the input, and every invalid case reports a sequence of
  // 1 byte. Only a valid lead byte whose sequence runs out at the end is called incomplete. A byte
  // that can never lead is called invalid, even at the end.
  const std::vector<Case> cases = {
      {"ascii", "plain", std::nullopt},
      {"multibyte", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80", std::nullopt},
      {"lone continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"latin1 in text", "caf\xE9!", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"truncated at end", "ok\xE6\xBC", "incomplete utf-8 byte sequence from index 2"},
      {"never a lead byte at end", "ok\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"lead byte beyond U+10FFFF at end", "\xF5",
       "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_error(c.input), c.want);
  }
}

TEST(Utf8, LossyRepairReplacesEachMaximalInvalidPart) {
  // Each invalid part becomes one three-byte replacement mark, and the valid bytes around it are
  // kept.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE6\xBC"), "\xEF\xBF\xBD");  // one truncated sequence, one U+FFFD
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two bytes, two marks
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Shortened, KeepsAtMostTheFirstCharactersThenAnEllipsis) {
  struct Case {
    const char* name;
    std::string input;
    size_t max_chars;
    std::string want;
  };
  // max_chars counts characters, not bytes. The ellipsis is added only when something was cut and
  // is not counted against the limit: "longer" keeps five letters plus the mark, and a limit of 0
  // leaves the mark alone. A repaired mark counts as one character.
  const std::vector<Case> cases = {
      {"shorter", "abc", 5, "abc"},
      {"exactly", "abcde", 5, "abcde"},
      {"longer", "abcdef", 5, "abcde\u2026"},
      {"empty", "", 5, ""},
      {"nothing kept", "abc", 0, "\u2026"},
      // Counted in characters, cut between them: two-, three- and four-byte letters.
      {"multibyte exactly", "\u00e9\u6f22\U0001F600", 3, "\u00e9\u6f22\U0001F600"},
      {"multibyte longer", "\u00e9\u6f22\U0001F600x", 2, "\u00e9\u6f22\u2026"},
      // A body that is not UTF-8 is repaired, not copied broken.
      {"not UTF-8",
       "a\xFF"
       "bc",
       2, "a\xEF\xBF\xBD\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortened(c.input, c.max_chars), c.want);
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Trimming stops at the first character that is not White_Space, so blanks inside stay. Bytes
  // that do not decode count as not white space and end the trim at that end.
  const std::vector<Case> cases = {
      {"blanks and controls", " \t\n\v\f\r a b \r\n", "a b"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xAF", "x"},
      {"next line, line and paragraph separators", "\xC2\x85\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"only white space", " \xE2\x80\x80\xE2\x80\x8A\xE1\x9A\x80\xE2\x81\x9F", ""},
      // Zero-width space and the byte-order mark are not White_Space.
      {"zero width space stays", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"byte-order mark stays", "\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},
      {"bytes that are not UTF-8 stay", " \xFFx\xA0", "\xFFx\xA0"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.input), c.want);
  }
}

TEST(CaseMapping, UsesUnicodeRulesOfTheRootLocale) {
  EXPECT_EQ(to_upper("fra"), "FRA");
  EXPECT_EQ(to_upper("ru\xC5\xBF"), "RUS");  // long s upper-cases to S
  // Mapping is full rather than one-to-one: a single character can become two, as the STRASSE case
  // shows.
  EXPECT_EQ(to_upper("stra\xC3\x9F"
                     "e"),
            "STRASSE");
  EXPECT_EQ(to_lower("I"), "i");  // no Turkish dotless i in the root locale
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

TEST(Decode, FollowsTheCharsetLabel) {
  // Labels are matched regardless of letter case. An empty label and an unknown one both fall back
  // to UTF-8, where invalid bytes become the replacement mark instead of failing.
  EXPECT_EQ(decode("caf\xE9", "iso-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode("caf\xE9", "windows-1252"), "caf\xC3\xA9");
  EXPECT_EQ(decode("caf\xC3\xA9", ""), "caf\xC3\xA9");
  EXPECT_EQ(decode("caf\xC3\xA9", "utf-8"), "caf\xC3\xA9");
  EXPECT_EQ(decode("bad\xFF", "utf-8"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(decode("bad\xFF", "no-such-charset"), "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kavo::text
