// The list reader takes the service's list piece by piece and must read it exactly as the JSON
// library reads the whole text: the same texts refused, the same entries with the same fields,
// wherever the pieces are cut. Only nesting past its limit is refused where the library would
// go on (and overflow the stack later, when such a value is copied or written).

#include "services/file_check/file_list_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.h"

namespace kavo::testing {
namespace {

using services::EntryField;
using services::FileListReader;
using services::ListEntryFields;
using services::ListReadError;

// Every reader here gets its nesting limit from kJsonLimits, so the depth cases below stay in step
// if that limit changes.
const size_t kDepth = kJsonLimits.max_depth;

// 2^1024 - 2^970, written out.
constexpr const char* kHalfwayPastLargestDouble =
    "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017"
    "977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273"
    "854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704"
    "342711559699508093042880177904174497792";

// What the reader gave for one text.
struct Read {
  // Stays None only when every feed and the final finish accepted the text.
  ListReadError error = ListReadError::None;
  // Read from has_files_array after the last call, even after a refusal, and compared with whether
  // the library sees a root object whose "files" member is an array.
  bool files_array = false;
  // Copies of each entry passed to on_entry. The list is emptied whenever on_files_member fires,
  // so a text with two "files" members must end with the entries of the one the library's parse
  // keeps.
  std::vector<ListEntryFields> entries;
};

// Feeds `text` in pieces split at the ascending offsets in `cuts`, then the tail, then calls
// finish. For example, "abcd" with cuts {1,3} is fed as "a", "bc" and "d". The loop goes on
// feeding after a refusal. got.error still ends as that refusal because a refused reader repeats
// its error from every later call, as the nesting test checks. keep_text is passed to the reader
// unchanged.
Read read_in_pieces(std::string_view text, const std::vector<size_t>& cuts, bool keep_text) {
  Read got;
  FileListReader reader({.on_entry = [&](ListEntryFields& entry) { got.entries.push_back(entry); },
                         .on_files_member = [&] { got.entries.clear(); }},
                        kDepth, keep_text);
  // Offset of the first byte not yet fed.
  size_t from = 0;
  for (size_t cut : cuts) {
    got.error = reader.feed(text.substr(from, cut - from));
    from = cut;
  }
  // The tail after the last cut is the whole text when there are no cuts. finish must be the call
  // that refuses texts such as "{" or "", where no byte fed so far was wrong but the text simply
  // stops.
  if (got.error == ListReadError::None) got.error = reader.feed(text.substr(from));
  if (got.error == ListReadError::None) got.error = reader.finish();
  // Asked even after a refusal. For a refused text the library-side expectation is always false,
  // so the reader must not claim a files array there either.
  got.files_array = reader.has_files_array();
  return got;
}

// Builds the EntryField the reader should report for `key` in a library-parsed entry. A missing
// key gives the default field and a string gives String with its text. Unsigned is given only when
// the library holds a non-negative integer, and anything else is Other. So a number the library
// holds as signed or floating, such as -1 or 1.0, must come out as Other.
EntryField field_of(const Json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end()) return {};
  if (found->is_string())
    return {.kind = EntryField::Kind::String, .text = found->get<std::string>()};
  if (found->is_number_unsigned())
    return {.kind = EntryField::Kind::Unsigned, .number = found->get<uint64_t>()};
  return {.kind = EntryField::Kind::Other};
}

// Kinds are compared as ints so a failure prints plain numbers. Text and number are compared for
// every kind, so an Unsigned field must also leave its text at the default.
void expect_same_field(const EntryField& got, const EntryField& want) {
  EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind));
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.number, want.number);
}

// Reads `text` whole, a byte at a time and cut at random places, and compares each reading with
// the library's parse of the whole text.
void expect_read_as_the_library_does(const std::string& text, std::mt19937& random) {
  // No callback and exceptions off: a text the library refuses yields a discarded value instead of
  // throwing.
  Json want = Json::parse(text, nullptr, false);
  const bool valid = !want.is_discarded();
  // Only a "files" member of the root object counts. A "files" key nested deeper, or one inside a
  // root array, must not make the reader report a list.
  const bool list = valid && want.is_object() && want.contains("files") && want["files"].is_array();

  // The first split has no cuts, so the whole text goes in one feed. The second cuts after every
  // byte. Up to three random splits follow, each cutting at about one position in five.
  std::vector<std::vector<size_t>> splits = {{}};
  std::vector<size_t> every;
  for (size_t i = 1; i < text.size(); ++i) every.push_back(i);
  splits.push_back(every);
  // Texts of one byte or none have no inner position, so random rounds would only repeat the empty
  // split. Skipping them also leaves the shared generator untouched.
  for (int round = 0; round < 3 && text.size() > 1; ++round) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < text.size(); ++i)
      if (random() % 5 == 0) cuts.push_back(i);
    splits.push_back(cuts);
  }
  for (const std::vector<size_t>& cuts : splits) {
    SCOPED_TRACE(::testing::Message() << cuts.size() << " cuts");
    Read got = read_in_pieces(text, cuts, true);
    // Only whether the reader refused is compared, not which error it gave. On a mismatch the
    // assertion leaves this helper, because entry comparisons would mean nothing.
    ASSERT_EQ(got.error == ListReadError::None, valid);
    EXPECT_EQ(got.files_array, list);
    // For texts without a files list, only the verdict and files_array are checked.
    if (!list) continue;
    const Json& files = want["files"];
    ASSERT_EQ(got.entries.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const Json& entry = files[i];
      EXPECT_EQ(got.entries[i].object, entry.is_object());
      // The kept text must parse to the same value the library holds for this entry. Spacing may
      // differ, but escapes and number forms must decode to the same content.
      EXPECT_EQ(Json::parse(got.entries[i].text), entry);
      // The four named fields are checked only for object entries; for other entries only the
      // object flag and the text are compared.
      if (!entry.is_object()) continue;
      expect_same_field(got.entries[i].path, field_of(entry, "path"));
      expect_same_field(got.entries[i].hash, field_of(entry, "hash"));
      expect_same_field(got.entries[i].size, field_of(entry, "size"));
      expect_same_field(got.entries[i].url, field_of(entry, "url"));
    }
  }
}

// Built once on the first call and shared by both comparison tests. Strings built with an explicit
// length keep their embedded NUL bytes and everything after them, which a plain literal would cut
// off at the first NUL.
const std::vector<std::string>& sample_texts() {
  static const std::vector<std::string> texts = {
      R"({"files":[{"path":"a/b.bin","hash":"00ff","size":12,"url":"https://f.example/a/b.bin"}]})",
      " \n{ \"files\" :\r\n[ {\"path\" : \"x\"} ,\t{\"size\":0} ] }\n",
      R"({"files":[]})",
      R"({"files":[1,null,"text",[],{},true,false,-2.5e3,0,-0,1E+2,0.5e-7]})",
      R"({"x":[1,{"files":[2]}],"files":[{"path":"p"}],"y":{"a":"b"}})",
      R"({"files":[{"path":"first"}],"files":[{"path":"second"}]})",
      R"({"files":[{"path":"kept"}],"files":5})",
      R"({"files":{"path":"not an array"}})",
      R"({"fil\u0065s":[{"p\u0061th":"escaped key"}]})",
      R"({"files":[{"path":"a","path":7,"size":1,"size":"2"}]})",
      R"({"files":[{"path":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20ac\ud83d\ude00","url":"\u0041"}]})",
      "{\"files\":[{\"path\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}]}",
      R"({"files":[{"size":18446744073709551615},{"size":18446744073709551616},{"size":1.0}]})",
      R"({"files":[{"size":-1},{"size":1e2},{"size":00}]})",
      // Numbers past a double's range refuse the text; the edge is 1.797693134862315807937e308.
      R"({"files":[1.7976931348623157e308,-1e308,1e-400,0e999999999,0.000e400]})",
      R"({"files":[1.7976931348623158e308]})",
      R"({"files":[1.79769313486231580793728971405303e308]})",
      R"({"files":[1.797693134862315807937289714053034150799341327e308]})",
      R"({"files":[-1e309]})",
      R"({"files":[0.00001e313]})",
      R"({"files":[0.00001e314]})",
      R"({"files":[123456789012345678901234567890]})",
      R"({"files":[-92233720368547758080]})",
      // Halfway between the largest double and the next power of two rounds up, and overflows.
      "[" + std::string(kHalfwayPastLargestDouble) + "]",
      "[" + std::string(kHalfwayPastLargestDouble) + ".0000000001]",
      "[" + std::string(kHalfwayPastLargestDouble).substr(0, 308) + "1]",
      "[" + std::string(kHalfwayPastLargestDouble).substr(0, 308) + "1.99999e0]",
      "[1" + std::string(308, '0') + "]",
      "[2" + std::string(308, '0') + "]",
      "[1" + std::string(309, '0') + ".5e-1]",
      "[0." + std::string(500, '0') + "1e500]",
      R"({"files":[{"path":["nested",{"path":"inner"}],"hash":{"hash":"h"}}]})",
      R"({"files":[{"path":"a"}, ]})",
      R"({"files":[{"path":"a"},,{"path":"b"}]})",
      R"({"files":[{"path":"open]})",
      "\xef\xbb\xbf{\"files\":[{\"path\":\"after a byte-order mark\"}]}",
      " \xef\xbb\xbf{\"files\":[]}",
      "{\"files\":[\xef\xbb\xbf{}]}",
      "\xef\xbb{\"files\":[]}",
      "{\"files\":[{\"path\":\"\xff\"}]}",
      "{\"files\":[{\"path\":\"\xc0\xaf\"}]}",
      "{\"files\":[{\"path\":\"\xed\xa0\x80\"}]}",
      "{\"files\":[{\"path\":\"\xf4\x90\x80\x80\"}]}",
      "{\"files\":[{\"path\":\"tab\tinside\"}]}",
      R"({"files":[{"path":"\ud800"}]})",
      R"({"files":[{"path":"\udc00"}]})",
      R"({"files":[{"path":"\ud800\u0041"}]})",
      R"({"files":[{"path":"\x41"}]})",
      R"({"files":[{"path":"\u00G0"}]})",
      R"({"files":[tru]})",
      R"({"files":[truex]})",
      R"({"files":[nul]})",
      R"({"files":[-]})",
      R"({"files":[1.]})",
      R"({"files":[1e]})",
      R"({"files":[01]})",
      R"({"files":[{"path":[1}]]})",
      R"({"files":[]} x)",
      R"({"files":[]}})",
      R"({"files" "x"})",
      R"({"files":[],})",
      R"({,"files":[]})",
      R"({files:[]})",
      R"(["files",[{"path":"in a root array"}]])",
      "[]",
      "5",
      "-0.5e+3",
      "\"text\"",
      "null",
      "",
      "   ",
      "{",
      "{\"files\":[{\"path\":\"a\"}",
      std::string("{\"files\":[{\"path\":\"nul\0inside\"}]}", 34),
      std::string("{\"files\":[]}\0", 13),
      std::string("{\"files\":[1]}\0 not JSON at all", 30),
      std::string("[1]\0]", 5),
      std::string("5\0", 2),
      std::string("{\"files\":\0[]}", 13),
      std::string("\0", 1),
  };
  return texts;
}

TEST(FileListReaderTest, ReadsEveryTextAsTheJsonLibraryDoes) {
  // A fixed seed makes the random splits the same on every run; the order of the samples also
  // shapes them, since one generator serves all texts.
  std::mt19937 random(7);
  for (const std::string& text : sample_texts()) {
    SCOPED_TRACE(text);
    expect_read_as_the_library_does(text, random);
  }
}

// Broken and odd texts made from the samples by cutting, dropping, doubling and replacing bytes.
TEST(FileListReaderTest, AgreesWithTheJsonLibraryOnDamagedTexts) {
  // Brackets, quotes, separators, escapes, blanks, number characters and the letters of true,
  // false and null, so replacements tend to give texts that are nearly valid.
  const std::string specials = "{}[]\",:\\ \t\n0123456789eE.-+tfnulrsa";
  // The length is given explicitly so the leading NUL byte is kept.
  const std::string odd_bytes("\x00\x1f\x7f\x80\xbf\xc0\xc2\xe0\xed\xef\xf0\xf4\xf5\xff", 14);
  std::mt19937 random(11);
  int cases = 0;
  for (const std::string& sample : sample_texts()) {
    if (sample.empty()) continue;
    for (int round = 0; round < 40; ++round) {
      std::string text = sample;
      // Always inside the text, since the empty sample is skipped above.
      size_t at = random() % text.size();
      // Five damages with equal odds: cut the text at `at`, drop the byte, double it, or overwrite
      // it with a special or an odd byte. For example, a cut at 5 turns {"files":[]} into {"fil.
      switch (random() % 5) {
        case 0:
          text.resize(at);
          break;
        case 1:
          text.erase(at, 1);
          break;
        case 2:
          // The byte is read before the insert, so it is the original byte at `at` that appears
          // twice.
          text.insert(at, 1, text[at]);
          break;
        case 3:
          text[at] = specials[random() % specials.size()];
          break;
        default:
          text[at] = odd_bytes[random() % odd_bytes.size()];
          break;
      }
      SCOPED_TRACE(text);
      // The same generator also picks the split positions, so each damaged text gets its own cuts.
      expect_read_as_the_library_does(text, random);
      ++cases;
    }
  }
  // With 40 rounds for each non-empty sample, more than 1000 cases needs at least 26 samples (25
  // give exactly 1000).
  EXPECT_GT(cases, 1000);
}

TEST(FileListReaderTest, RefusesNestingPastTheLimitWhereverItIs) {
  // For example, nested(2) is "[[]]". In an entry, {"files":[{"x": already holds three levels, so
  // nested(kDepth - 3) reaches kDepth exactly. As an entry, nested(kDepth - 1) under two levels
  // reaches kDepth + 1.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string text;
    ListReadError want;
  };
  // The root object and "files" hold two levels, an entry object a third.
  const std::vector<Case> cases = {
      {"at the limit, as the root", nested(kDepth), ListReadError::None},
      {"one past the limit, as the root", nested(kDepth + 1), ListReadError::TooDeep},
      {"at the limit, in an entry", R"({"files":[{"x":)" + nested(kDepth - 3) + "}]}",
       ListReadError::None},
      {"one past the limit, in an entry", R"({"files":[{"x":)" + nested(kDepth - 2) + "}]}",
       ListReadError::TooDeep},
      {"as an entry", R"({"files":[)" + nested(kDepth - 1) + "]}", ListReadError::TooDeep},
      {"beside the files", R"({"other":)" + nested(100'000) + R"(,"files":[]})",
       ListReadError::TooDeep},
      {"never closed", R"({"files":[)" + std::string(100'000, '['), ListReadError::TooDeep},
      {"objects",
       R"({"files":[)" +
           [] {
             std::string text;
             // Each {"a": opens one more object and none is closed, so only the depth check can
             // stop the text before it ends.
             for (int i = 0; i < 100'000; ++i) text += R"({"a":)";
             return text;
           }(),
       ListReadError::TooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t entries = 0;
    // Only the entry count is recorded and text is not kept, since this test looks at the verdict
    // and at what was handed over.
    FileListReader reader({.on_entry = [&](ListEntryFields&) { ++entries; }}, kDepth, false);
    ListReadError got = reader.feed(c.text);
    // finish is called only when the single feed accepted the text.
    if (got == ListReadError::None) got = reader.finish();
    EXPECT_EQ(got, c.want);
    // A refusal is final: nothing more is read or handed over.
    if (got != ListReadError::None) {
      // Closing brackets fed after a refusal must return the same error rather than resume
      // reading.
      EXPECT_EQ(reader.feed("]}"), c.want);
      EXPECT_EQ(reader.finish(), c.want);
      // In every refused case the too-deep part comes before any complete entry, so the count must
      // stay at zero.
      EXPECT_EQ(entries, 0u);
    }
  }
}

}  // namespace
}  // namespace kavo::testing
