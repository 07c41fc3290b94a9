/*
 * Checks the settings INI reader and writer by feeding text to parse_ini and documents to
 * write_ini and escape_ini_value, then comparing the results. Reader tests fix the value quoting
 * and escape rules, the file structure and the exact error text with its line number. Writer tests
 * fix the layout, escaping only what the reader would change, and the round trip. Whatever
 * write_ini accepts must parse back as the same document, and whatever it cannot write must fail
 * with a message containing "cannot be written". The last test checks where set_value puts its
 * changes, seen through write_ini's output.
 */
#include "settings/ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kavo::settings {
namespace {

// The value of `key` in `section` ("" for the keys before any header), or "<absent>".
std::string value_of(const IniDocument& document, std::string_view section, std::string_view key) {
  // Starts from the keys before any header; a non-empty name switches to the section find_section
  // returns, which matches names exactly ("GAME" finds nothing below).
  const std::vector<IniEntry>* entries = &document.general;
  if (!section.empty()) {
    const IniSection* found = find_section(document, section);
    if (found == nullptr) return "<absent>";
    entries = &found->entries;
  }
  for (const IniEntry& entry : *entries) {
    // Returns the first match; the reader replaces a repeated key rather than adding it, so one
    // match is expected.
    if (entry.key == key) return entry.value;
  }
  // A missing key and a missing section give the same marker, so a test cannot tell them apart.
  return "<absent>";
}

TEST(IniReader, ReadsValuesByTheQuotingAndEscapeRules) {
  struct Case {
    const char* name;
    std::string input;  // the text after "[s]\nk="
    std::string want;
  };
  // Quotes are stripped only when the value opens with one, a backslash before an unknown
  // character keeps just that character, and \x needs exactly four hex digits. For example
  // C:\Games\tools loses the backslash before G and turns \t into a tab, giving C:Games<tab>tools,
  // while \x41 has only two digits, so only the backslash goes and x41 stays.
  const std::vector<Case> cases = {
      {"plain", "GER", "GER"},
      {"empty", "", ""},
      {"blanks around an unquoted value", " \t GER \t ", "GER"},
      {"inner blanks kept", "a b\tc", "a b\tc"},
      {"separators are ordinary", "a;b#c=d:e", "a;b#c=d:e"},
      {"double quotes", "\" lead and trail \"", " lead and trail "},
      {"single quotes", "' x '", " x "},
      {"other quote inside", "\"it's\"", "it's"},
      {"escaped quote inside", "\"a\\\"b\"", "a\"b"},
      {"blanks after the closing quote", "\"x\"  ", "x"},
      {"quote inside an unquoted value is literal", "a\"b'", "a\"b'"},
      {"named escapes", "\\0\\a\\b\\t\\r\\n\\v\\f", std::string("\0\a\b\t\r\n\v\f", 8)},
      {"doubled backslash", "C:\\\\Games\\\\X", "C:\\Games\\X"},
      {"hand-typed folder", "C:\\Games\\tools", "C:Games\tools"},
      {"backslash before other characters", "\\q\\;\\=\\\"", "q;=\""},
      {"backslash before a multi-byte character", "\\\xC3\xA9", "\xC3\xA9"},
      {"trailing backslash kept", "C:\\\\Games\\", "C:\\Games\\"},
      {"hex escape, lower case", "\\x00e9", "\xC3\xA9"},
      {"hex escape, upper case", "\\x6F22", "\xE6\xBC\xA2"},
      {"hex escape of DEL", "\\x007f", "\x7F"},
      {"short hex escape is an x", "\\x41", "x41"},
      {"hex escape with a non-hex digit", "\\x12g4", "x12g4"},
      {"escaped trailing blank kept", "a\\ ", "a "},
      {"escaped trailing tab kept", "a\\t  ", "a\t"},
      {"unicode as is", "\xC3\xA9\xE6\xBC\xA2", "\xC3\xA9\xE6\xBC\xA2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input follows "k=" and ends with "\n", so the blank cases test trimming inside the
    // line, not line ends.
    auto document = parse_ini("[s]\nk=" + c.input + "\n");
    // ASSERT returns from the whole test, so one case that fails to parse hides the results of the
    // later cases.
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(value_of(*document, "s", "k"), c.want);
  }
}

TEST(IniReader, ReadsTheStructureOfAFile) {
  // Opens with a byte-order mark and mixes CRLF, lone CR and LF; "lang=GER\r" before "  path"
  // reads as two entries only if a lone CR ends a line.
  const std::string text =
      "\xEF\xBB\xBF"
      "top = 1\r\n"
      "; comment\r\n"
      "  # another comment\r\n"
      "\r\n"
      "[game]\r\n"
      "lang=GER\r"
      "  path = /a  \n"
      "[ other ] ; trailing comment\n"
      "x=1\n"
      "x=2\n"
      "[Game]\n"
      "lang=EUR\n"
      "[game]\n"
      "extra=yes";  // no line end at the end of the file
  auto document = parse_ini(text);
  ASSERT_TRUE(document) << document.error();

  // The mark is not part of the first key: top is found under its plain name.
  EXPECT_EQ(value_of(*document, "", "top"), "1");
  // A repeated key keeps its place with the later value; a repeated section joins the first.
  ASSERT_EQ(document->sections.size(), 3u);
  // Names compare exactly, so "Game" is a third section, while the second [game] header adds extra
  // to the first one, after lang and path.
  EXPECT_EQ(document->sections[0].name, "game");
  EXPECT_EQ(document->sections[1].name, "other");
  EXPECT_EQ(document->sections[2].name, "Game");
  ASSERT_EQ(document->sections[0].entries.size(), 3u);
  EXPECT_EQ(document->sections[0].entries[0].key, "lang");
  EXPECT_EQ(document->sections[0].entries[1].key, "path");
  EXPECT_EQ(document->sections[0].entries[2].key, "extra");
  EXPECT_EQ(value_of(*document, "game", "lang"), "GER");
  EXPECT_EQ(value_of(*document, "game", "path"), "/a");
  // x=2 replaces x=1 in place, so other still holds a single entry.
  EXPECT_EQ(value_of(*document, "other", "x"), "2");
  EXPECT_EQ(document->sections[1].entries.size(), 1u);
  EXPECT_EQ(value_of(*document, "Game", "lang"), "EUR");
  EXPECT_EQ(find_section(*document, "GAME"), nullptr);
}

TEST(IniReader, RejectsBrokenLinesNamingTheLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"line without =", "[game]\nlang=GER\njust words\n",
       "expected [section], key=value or a comment at line 3"},
      {"unterminated header", "; c\n[game\n", "missing ']' in section header at line 2"},
      {"text after a header", "[game] x\n", "unexpected text after section header at line 1"},
      {"empty key", "[game]\n = v\n", "missing key before '=' at line 2"},
      {"unterminated double quote", "[game]\r\npath=\"C:\\\\x\r\n",
       "missing closing quote at line 2"},
      {"quote closed by an escaped quote only", "[game]\npath=\"a\\\"\n",
       "missing closing quote at line 2"},
      {"unterminated single quote", "[game]\npath='a\n", "missing closing quote at line 2"},
      {"text after the closing quote", "[game]\n\npath=\"a\" b\n",
       "unexpected text after the closing quote at line 3"},
      {"escape of a surrogate", "[game]\npath=\\xD800\n", "invalid escape \\xD800 at line 2"},
      {"line numbers count lone CR", "a=1\rb=2\r\rbad\n",
       "expected [section], key=value or a comment at line 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = parse_ini(c.input);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error(), c.want);
  }
}

TEST(IniWriter, WritesSectionsInOrderWithCrLfAndBlankLinesBetween) {
  IniDocument document;
  document.general = {{"top", "1"}};
  // Sections come out in vector order, not sorted, and entries keep their order (b before a); an
  // empty section still gets its header, and a blank line separates blocks.
  document.sections = {
      {"other", {{"b", "2"}, {"a", "1"}}}, {"empty", {}}, {"game", {{"lang", "GER"}}}};
  auto text = write_ini(document);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "top=1\r\n"
            "\r\n"
            "[other]\r\n"
            "b=2\r\n"
            "a=1\r\n"
            "\r\n"
            "[empty]\r\n"
            "\r\n"
            "[game]\r\n"
            "lang=GER\r\n");

  // With no keys before the first header no leading blank line appears, and an empty document
  // writes nothing at all.
  IniDocument only_game;
  only_game.sections = {{"game", {{"lang", "GER"}, {"path", ""}}}};
  EXPECT_EQ(write_ini(only_game).value_or("<error>"), "[game]\r\nlang=GER\r\npath=\r\n");
  EXPECT_EQ(write_ini(IniDocument{}).value_or("<error>"), "");
}

TEST(IniWriter, EscapesOnlyWhatTheReaderWouldChange) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Escaped are backslashes, controls, DEL and both quote kinds, with unnamed controls as four
  // lower-case hex digits, e.g. \x001b. Blanks at either end force double quotes because the
  // reader trims unquoted blanks, but an edge tab is already written as \t and needs none.
  const std::vector<Case> cases = {
      {"backslashes doubled", "C:\\Games\\X", "C:\\\\Games\\\\X"},
      {"named controls", std::string("\0\a\b\t\n\v\f\r", 8), "\\0\\a\\b\\t\\n\\v\\f\\r"},
      {"other controls and DEL", "\x01\x1B\x1F\x7F", "\\x0001\\x001b\\x001f\\x007f"},
      {"quotes", "\"q\" 'q'", "\\\"q\\\" \\'q\\'"},
      {"separators and non-ASCII as they are", "a;b#c=d:e \xC3\xA9\xC2\x85",
       "a;b#c=d:e \xC3\xA9\xC2\x85"},
      {"leading blank quoted", " lead", "\" lead\""},
      {"trailing blank quoted", "trail ", "\"trail \""},
      {"only blanks quoted", "  ", "\"  \""},
      {"tab at the edge needs no quotes", "\tx\t", "\\tx\\t"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_ini_value(c.input), c.want);
  }
}

TEST(IniWriter, WhatIsWrittenReadsBackUnchanged) {
  struct Case {
    const char* name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"windows folder", "C:\\Games\\X"},
      {"folder ending in a backslash", "C:\\Games\\"},
      {"folder with a blank", "/home/a b/"},
      {"leading blank", " lead"},
      {"trailing blank", "trail "},
      {"double-quoted", "\"q\""},
      {"single-quoted", "'q'"},
      {"lone quote", "\""},
      {"separators", "a;b#c=d"},
      {"comment-like", "; not a comment"},
      {"header-like", "[game]"},
      {"tab", "a\tb"},
      {"line feed", "a\nb"},
      {"carriage return", "a\rb"},
      {"vertical tab", "a\vb"},
      {"form feed", "a\fb"},
      {"NUL", std::string("a\0b", 3)},
      {"escape character", "a\x1B[0m"},
      {"DEL", "a\x7F"},
      {"next line U+0085", "a\xC2\x85z"},
      {"accents and ideographs", "\xC3\xA9\xE6\xBC\xA2"},
      {"looks like an escape", "\\x0041\\t"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniDocument document;
    // The key after path checks that a written value, for instance one holding a line feed, cannot
    // swallow or break the following line.
    document.sections = {{"game", {{"path", c.value}, {"lang", "GER"}}}};
    auto text = write_ini(document);
    ASSERT_TRUE(text) << text.error();
    auto read = parse_ini(*text);
    ASSERT_TRUE(read) << read.error() << " in " << *text;
    EXPECT_EQ(value_of(*read, "game", "path"), c.value) << *text;
    EXPECT_EQ(value_of(*read, "game", "lang"), "GER");
  }
}

bool same_entries(const std::vector<IniEntry>& a, const std::vector<IniEntry>& b) {
  // Passing both ends makes std::equal compare lengths too, so a shorter list counts as a
  // mismatch, not a partial match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.key == y.key && x.value == y.value;
  });
}

// Equal means the same order, names and values for sections and entries alike.
bool same_document(const IniDocument& a, const IniDocument& b) {
  return same_entries(a.general, b.general) &&
         std::equal(a.sections.begin(), a.sections.end(), b.sections.begin(), b.sections.end(),
                    [](const IniSection& x, const IniSection& y) {
                      return x.name == y.name && same_entries(x.entries, y.entries);
                    });
}

// A rewrite of the settings file must read back as the document it wrote, whatever names and
// values the file held, or refuse to write it; it must never write a file that reads back
// otherwise or not at all.
TEST(IniWriter, WholeDocumentsReadBackAsWritten) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    IniDocument document;
  };
  // The byte-order mark is skipped only at the start of the file, so names that begin with it must
  // be written in a way that keeps the reader from dropping the mark as the file's own.
  const std::vector<Case> cases = {
      {"a first key beginning with a byte-order mark",
       {{{bom + "key", "v"}}, {{"game", {{"lang", "GER"}}}}}},
      {"a first key that is only a byte-order mark", {{{bom, "v"}, {"k", "w"}}, {}}},
      {"a first key with two byte-order marks", {{{bom + bom + "k", ""}}, {}}},
      {"a later key beginning with a byte-order mark", {{{"a", "1"}, {bom + "b", "2"}}, {}}},
      {"a section name beginning with a byte-order mark", {{}, {{bom + "game", {{"k", "v"}}}}}},
      {"an empty section name", {{}, {{"", {{"k", "v"}}}, {"game", {}}}}},
      {"names with brackets, quotes and comment signs",
       {{}, {{"a[b;c#", {{"k]\"'\\", "x"}, {"k;#", "y"}}}}}},
      {"keys without a section and sections without keys",
       {{{"top", "1"}}, {{"empty", {}}, {"game", {{"path", ""}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = write_ini(c.document);
    ASSERT_TRUE(text) << text.error();
    auto read = parse_ini(*text);
    ASSERT_TRUE(read) << read.error() << " in " << *text;
    EXPECT_TRUE(same_document(*read, c.document)) << *text;
  }
}

// The same over many documents made of the pieces the reader treats specially.
TEST(IniWriter, RandomDocumentsReadBackAsWrittenOrAreRefused) {
  // Each piece is something the reader or writer treats specially: blanks, the byte-order mark,
  // brackets, =, comment signs, quotes, a backslash, a half-built \x with hex digits to follow,
  // line ends and other controls, DEL and multi-byte characters.
  const std::vector<std::string> pieces = {
      "a",  "b",    " ",        "\t",       "\xEF\xBB\xBF",
      "[",  "]",    "=",        ";",        "#",
      "\"", "'",    "\\",       "\\x",      "0041",
      "\r", "\n",   "\v",       "\f",       std::string(1, '\0'),
      ":",  "\x7F", "\xC3\xA9", "\xC2\x85", "\xE2\x80\xA8",
      "x"};
  // Fixed seed, so every run builds the same documents and a failure repeats.
  std::mt19937 random(20240611);
  auto text = [&](size_t most) {
    std::string made;
    // random() % (most + 1) gives 0 to most pieces, so text(3) joins 0 to 3 pieces and empty names
    // and values occur.
    for (size_t n = random() % (most + 1); n > 0; --n) made += pieces[random() % pieces.size()];
    return made;
  };
  auto entries = [&](size_t most) {
    std::vector<IniEntry> made;
    for (size_t n = random() % (most + 1); n > 0; --n) {
      std::string key = text(3);
      // Duplicate keys are skipped, because the reader keeps one entry per repeated key and the
      // document would not read back as built; sections get the same check below.
      bool taken = std::any_of(made.begin(), made.end(), [&](auto& e) { return e.key == key; });
      if (!taken) made.push_back({key, text(4)});
    }
    return made;
  };
  for (int round = 0; round < 20000; ++round) {
    IniDocument document;
    document.general = entries(2);
    for (size_t n = random() % 4; n > 0; --n) {
      std::string name = text(2);
      if (!find_section(document, name)) document.sections.push_back({name, entries(3)});
    }
    auto written = write_ini(document);
    // A refusal is allowed, but it must carry the "cannot be written" message.
    if (!written) {
      EXPECT_NE(written.error().find("cannot be written"), std::string::npos) << written.error();
      continue;
    }
    auto read = parse_ini(*written);
    // PrintToString shows control and non-ASCII bytes in escaped form in the failure message.
    ASSERT_TRUE(read) << read.error() << " in " << ::testing::PrintToString(*written);
    ASSERT_TRUE(same_document(*read, document)) << ::testing::PrintToString(*written);
  }
}

TEST(IniWriter, RefusesNamesThatWouldNotReadBack) {
  struct Case {
    const char* name;
    std::string section;
    std::string key;
  };
  // Each name would read back changed or not parse at all, e.g. key "a " would come back as "a",
  // so the writer must refuse the whole document.
  const std::vector<Case> cases = {
      {"key with =", "game", "a=b"},
      {"key with a line feed", "game", "a\nb"},
      {"empty key", "game", ""},
      {"key with a trailing blank", "game", "a "},
      {"key like a comment", "game", ";a"},
      {"key like a header", "game", "[a"},
      {"section with ]", "a]b", "k"},
      {"section with a line feed", "a\nb", "k"},
      {"section with a leading blank", " a", "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniDocument document;
    document.sections = {{c.section, {{c.key, "v"}}}};
    auto text = write_ini(document);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().find("cannot be written") != std::string::npos) << text.error();
  }
  // Keys without a section are checked too.
  IniDocument general;
  general.general = {{"a=b", "v"}};
  EXPECT_FALSE(write_ini(general));
}

// Two sections differ only in case, and set_value must pick the exact match, here the second.
TEST(IniDocument, SetValueReplacesAppendsAndAddsTheSectionLast) {
  auto document = parse_ini("[Game]\nlang=EUR\n[game]\nlang=GER\nother=1\n[z]\nk=v\n");
  ASSERT_TRUE(document) << document.error();

  set_value(*document, "game", "lang", "FRA");
  set_value(*document, "game", "path", "/p");
  set_value(*document, "new", "k", "v2");
  // lang is replaced in place, path is appended at the end of game, and the missing section new is
  // added after all the others.
  EXPECT_EQ(write_ini(*document).value_or("<error>"),
            "[Game]\r\nlang=EUR\r\n\r\n"
            "[game]\r\nlang=FRA\r\nother=1\r\npath=/p\r\n\r\n"
            "[z]\r\nk=v\r\n\r\n"
            "[new]\r\nk=v2\r\n");
}

}  // namespace
}  // namespace kavo::settings
