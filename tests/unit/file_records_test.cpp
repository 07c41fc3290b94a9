/*
 * Checks the game file records in three ways. FileInfo lists are turned into JSON arrays and into
 * the hand-built "files" text, and that text is written piece by piece through a callback. Records
 * are read back with strict errors for wrong shapes, types, duplicate keys and bad hashes. The
 * written text is compared byte for byte with the JSON library's compact dump of an object holding
 * the same array, so the two writers must stay in step. Whole lists are read with
 * hash_file_from_text, single records and arrays with file_info_from_json and
 * file_infos_from_json.
 */
#include "services/game_files/file_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo::services {
namespace {

// 64 lowercase hexadecimal digits, so the strict reader accepts it and keeps it unchanged.
const std::string kHash(64, 'a');

// Keys are written as path, hash, size, url. existing_size is added only when it is nonzero, so
// the first record's 0 writes nothing while 1048576 is written.
TEST(FileRecords, WritesKeysInOrderAndExistingSizeOnlyWhenSet) {
  std::vector<FileInfo> infos = {
      {"V7Game/a.bin", kHash, 10, "https://files.example/a.bin", 0},
      {"V7Game/b.bin", kHash, 20, "https://files.example/b.bin", 1048576},
  };
  EXPECT_EQ(file_infos_to_json(infos).dump(),
            R"([{"path":"V7Game/a.bin","hash":")" + kHash +
                R"(","size":10,"url":"https://files.example/a.bin"},)"
                R"({"path":"V7Game/b.bin","hash":")" +
                kHash +
                R"(","size":20,"url":"https://files.example/b.bin","existing_size":1048576}])");
  // An empty list gives "[]" as an array and {"files":[]} as a list text.
  EXPECT_EQ(file_infos_to_json({}).dump(), "[]");
  EXPECT_EQ(hash_file_to_text(HashFile{}), R"({"files":[]})");
}

TEST(FileRecords, GeneratedListReadsBack) {
  // A path with a non-ASCII letter must come back equal, field for field, after writing and
  // reading.
  HashFile list{{{"V7Game/ü.bin", kHash, 5, "https://files.example/u", 0}}};
  std::string text = hash_file_to_text(list);
  // The list text is a single line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = hash_file_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
}

// The list text is written by hand for speed; it must stay byte for byte what the JSON
// library's compact dump of the same records gives, for every kind of name.
TEST(FileRecords, ListTextMatchesTheDocumentDump) {
  struct Case {
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"plain", "Data/pack000/asset00001.bin"},
      {"quote and backslash", "Data/a\"b\\c.bin"},
      {"control characters", std::string("Data/\x01\b\f\n\r\t\x1f\x7f.bin")},
      {"UTF-8", "Data/Grüße/ファイル.bin"},
      {"stray bytes", std::string("Data/\xff\xc3(\xe2\x82.bin")},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second record carries an existing_size, so the comma between records and the optional
    // key are covered for every path.
    std::vector<FileInfo> infos = {{c.path, kHash, 7, "https://files.example/" + c.path, 0},
                                   {"V7Game/b.bin", kHash, 1, "https://files.example/b", 3}};
    Json document = Json::object();
    document["files"] = file_infos_to_json(infos);
    // Compact output with non-ASCII left as is. Invalid UTF-8 is replaced rather than thrown on,
    // so the hand-written text must treat the stray bytes case the same way.
    EXPECT_EQ(hash_file_to_text(HashFile{infos}),
              document.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// A whole game's list goes to its file in pieces; together they are the document's text, and
// the first failed write ends it.
TEST(FileRecords, LargeListIsWrittenInPiecesThatMakeTheText) {
  HashFile list;
  // Ten packs of 500 records each. Sizes run from 1, so no size is zero, and existing_size stays
  // 0.
  for (uint64_t i = 0; i < 5000; ++i) {
    std::string path =
        "Data/pack" + std::to_string(i / 500) + "/asset" + std::to_string(i) + ".bin";
    list.files.push_back({path, kHash, i + 1, "https://files.example/" + path, 0});
  }
  std::vector<std::string> pieces;
  // The sink keeps each piece; returning an empty Status reports success.
  Status written = write_hash_file_text(list, [&pieces](std::string_view piece) -> Status {
    pieces.emplace_back(piece);
    return {};
  });
  ASSERT_TRUE(written) << written.error();
  // A list this large must be split into more than one piece.
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  Json document = Json::object();
  document["files"] = file_infos_to_json(list.files);
  // Default dump here, as every path is ASCII and needs no replacement.
  EXPECT_EQ(joined, document.dump());

  int calls = 0;
  // A sink that fails on every piece.
  Status failed = write_hash_file_text(list, [&calls](std::string_view) -> Status {
    ++calls;
    return fail("No space left on device");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No space left on device");
  // Writing stops at the first failed piece and returns that error unchanged.
  EXPECT_EQ(calls, 1);
}

// An empty want_error means the record must be accepted with path "a" and the given sizes. Records
// may be objects or arrays of four or five elements, and sizes must be integers that fit u64.
TEST(FileRecords, ReadsRecordsStrictly) {
  struct Case {
    std::string name;
    std::string input;
    std::string want_error;  // empty: accepted
    uint64_t want_size = 0;
    uint64_t want_existing = 0;
  };
  const std::string h = "\"" + kHash + "\"";
  const std::vector<Case> cases = {
      {"plain object", R"({"path":"a","hash":)" + h + R"(,"size":5,"url":"u"})", "", 5, 0},
      {"existing size and extra key",
       R"({"path":"a","hash":)" + h + R"(,"size":5,"url":"u","existing_size":3,"x":[1]})", "", 5,
       3},
      {"largest size", R"({"path":"a","hash":)" + h + R"(,"size":18446744073709551615,"url":"u"})",
       "", 18446744073709551615ull, 0},
      {"array of four", R"(["a",)" + h + R"(,5,"u"])", "", 5, 0},
      {"array of five", R"(["a",)" + h + R"(,5,"u",2])", "", 5, 2},
      {"array of three", R"(["a",)" + h + R"(,5])", "struct FileInfo with 5 elements"},
      {"array of six", R"(["a",)" + h + R"(,5,"u",2,7])", "struct FileInfo with 5 elements"},
      {"missing url", R"({"path":"a","hash":)" + h + R"(,"size":5})",
       "missing field `url` in struct FileInfo"},
      {"existing size null",
       R"({"path":"a","hash":)" + h + R"(,"size":5,"url":"u","existing_size":null})",
       "struct FileInfo"},
      {"negative size", R"({"path":"a","hash":)" + h + R"(,"size":-1,"url":"u"})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional size", R"({"path":"a","hash":)" + h + R"(,"size":5.5,"url":"u"})",
       "expected u64"},
      {"size written as float", R"({"path":"a","hash":)" + h + R"(,"size":5.0,"url":"u"})",
       "expected u64"},
      {"size past u64", R"({"path":"a","hash":)" + h + R"(,"size":18446744073709551616,"url":"u"})",
       "expected u64"},
      {"size as text", R"({"path":"a","hash":)" + h + R"(,"size":"5","url":"u"})",
       "invalid type: string \"5\", expected u64 in field `size` of struct FileInfo"},
      {"path as number", R"({"path":1,"hash":)" + h + R"(,"size":5,"url":"u"})", "struct FileInfo"},
      {"not a record", R"("a")", "expected struct FileInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inputs are valid JSON, so these cases test the record's shape and types, not syntax.
    auto info = file_info_from_json(Json::parse(c.input));
    if (c.want_error.empty()) {
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->path, "a");
      EXPECT_EQ(info->size, c.want_size);
      EXPECT_EQ(info->existing_size, c.want_existing);
    } else {
      ASSERT_FALSE(info);
      // Only part of each message is fixed, matched as a substring.
      EXPECT_NE(info.error().find(c.want_error), std::string::npos) << info.error();
    }
  }
}

TEST(FileRecords, OneBadRecordRefusesTheWholeArgument) {
  // The first record is a valid four-element array. The second lacks size, and the error names it
  // as record 1, counting from 0.
  Json list = Json::parse(R"([["a","h",1,"u"],{"path":"b","hash":"h","url":"u"}])");
  auto infos = file_infos_from_json(list);
  ASSERT_FALSE(infos);
  EXPECT_EQ(infos.error(), "record 1: missing field `size` in struct FileInfo");
  // An object where an array of records is expected is refused.
  EXPECT_FALSE(file_infos_from_json(Json::object()));
}

// Whole list texts that must be refused. Duplicate keys are refused rather than resolved to one
// value, both in records and at the root.
TEST(FileRecords, HostileFileLists) {
  struct Case {
    std::string name;
    std::string input;
    std::string want_error;
  };
  const std::string h = "\"" + kHash + "\"";
  const std::vector<Case> cases = {
      {"duplicate key in a record",
       R"({"files":[{"path":"a","path":"../x","hash":)" + h + R"(,"size":1,"url":"u"}]})",
       "duplicate key `path`"},
      {"duplicate root key", R"({"files":[],"files":[]})", "duplicate key `files`"},
      {"short hash", R"({"files":[{"path":"a","hash":"abc","size":1,"url":"u"}]})",
       "record 0: hash is not 64 hexadecimal digits"},
      {"hash with a non-hex digit",
       R"({"files":[{"path":"a","hash":")" + std::string(63, 'a') + R"(g","size":1,"url":"u"}]})",
       "hash is not 64 hexadecimal digits"},
      {"files not an array", R"({"files":{}})", "\"files\" array"},
      {"root an array", R"([])", "\"files\" array"},
      {"truncated", R"({"files":[{"path":"a")", "Invalid file list: "},
      {"size out of range", R"({"files":[{"path":"a","hash":)" + h + R"(,"size":-5,"url":"u"}]})",
       "expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each error is matched as a substring of the reader's message.
    auto list = hash_file_from_text(c.input);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().find(c.want_error), std::string::npos) << list.error();
  }
}

// An uppercase hash is accepted and stored in lowercase. same_hash ignores letter case but not
// length. is_sha256_hex takes both cases, as 22 + 42 characters make 64, and refuses 65.
TEST(FileRecords, HashesCompareWithoutLetterCase) {
  std::string upper(64, 'A');
  auto list = hash_file_from_text(R"({"files":[{"path":"a","hash":")" + upper +
                                  R"(","size":1,"url":"u"}]})");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->files[0].hash, std::string(64, 'a'));
  EXPECT_TRUE(same_hash(upper, std::string(64, 'a')));
  EXPECT_FALSE(same_hash(upper, std::string(63, 'a')));
  EXPECT_TRUE(is_sha256_hex("0123456789abcdefABCDEF" + std::string(42, '0')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, '0')));
}

}  // namespace
}  // namespace kavo::services
