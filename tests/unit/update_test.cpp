// The updater's parts: version order, minisign checks against keys made at test time, the
// manifest document, the one-update-at-a-time lock, and the manifest check against a local
// HTTPS server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "http/trusted_host.h"
#include "kavo/service_profile.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"
#include "update/build_label.h"
#include "update/launcher_download.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/signing_key.h"
#include "update/update_lock.h"
#include "update/updater.h"
#include "update/version.h"

namespace kavo::update {
namespace {

using namespace std::chrono_literals;
using testing::MinisignKey;
using testing::SignatureKind;
using testing::TempDir;

// Built from the profile's download host, so manifest parsing, which runs validate_url on the
// package URL, accepts it. The update checks also compare the offered package URL with it.
const std::string kPackageUrl = "https://" + std::string(profile::kDownloadHost) + "/builds/new";

// ---- versions

TEST(VersionTest, ComparesComponentByComponentAsNumbers) {
  // Both sides are parsed and compared with <=>. Components are unsigned numbers and missing
  // trailing ones count as zero, so 1.0 equals 1.0.0 and 1.0.10 follows 1.0.9; the largest case
  // sits at 2^64-1.
  struct Case {
    std::string name;
    std::string a;
    std::string b;
    std::strong_ordering want;
  };
  const std::vector<Case> cases = {
      {"tenth patch after ninth", "1.0.10", "1.0.9", std::strong_ordering::greater},
      {"minor beats patch", "1.1.0", "1.0.99", std::strong_ordering::greater},
      {"major beats all", "2", "1.99.99", std::strong_ordering::greater},
      {"equal", "1.0.0", "1.0.0", std::strong_ordering::equal},
      {"missing components are zero", "1.0", "1.0.0", std::strong_ordering::equal},
      {"fourth component counts", "1.0.0.1", "1.0.0", std::strong_ordering::greater},
      {"leading zeros are numbers", "01.002", "1.2", std::strong_ordering::equal},
      {"older", "0.9.9", "1.0.0", std::strong_ordering::less},
      {"largest component", "18446744073709551615", "18446744073709551614",
       std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_TRUE((*a <=> *b) == c.want);
  }
}

TEST(VersionTest, RefusesWhatCannotBeOrdered) {
  struct Case {
    std::string name;
    std::string input;
  };
  // Only ASCII digits separated by single dots are allowed, with at most eight components and each
  // at most 2^64-1. Every refusal's message contains "malformed version".
  const std::vector<Case> cases = {
      {"empty", ""},
      {"empty component", "1..0"},
      {"leading dot", ".1"},
      {"trailing dot", "1."},
      {"leading v", "v1.0.1"},
      {"pre-release", "1.0.1-beta"},
      {"build metadata", "1.0.1+5"},
      {"leading blank", " 1.0.1"},
      {"trailing newline", "1.0.1\n"},
      {"minus sign", "-1.0"},
      {"plus sign", "+1.0"},
      {"letter", "1.a"},
      {"beyond 2^64-1", "18446744073709551616"},
      {"huge component", "1.99999999999999999999999999999"},
      {"nine components", "1.2.3.4.5.6.7.8.9"},
      {"full-width digit", "\xEF\xBC\x91.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto version = parse_version(c.input);
    ASSERT_FALSE(version.has_value());
    EXPECT_NE(version.error().find("malformed version"), std::string::npos) << version.error();
  }
  // Eight components is the largest count accepted, one fewer than the nine-component case refused
  // above.
  EXPECT_TRUE(parse_version("1.2.3.4.5.6.7.8").has_value());
}

// ---- minisign

// Two throw-away key pairs for the whole suite: the trusted one and a stranger's.
class MinisignTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The directory is allocated with new so it outlives each test's
  // fixture object, and both key pairs are made in it before any test reads them.
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir();
    trusted_ = testing::make_minisign_key(keys_dir_->path(), "trusted");
    other_ = testing::make_minisign_key(keys_dir_->path(), "other");
  }
  // Frees the directory after every test of the suite has run; the pointer is reset so it no
  // longer names freed memory.
  static void TearDownTestSuite() {
    delete keys_dir_;
    keys_dir_ = nullptr;
  }

  // Reads and parses a public key file. A failed parse is recorded as a test failure and an empty
  // key is returned, so the caller still gets a value.
  static PublicKey key_of(const MinisignKey& key) {
    auto parsed = parse_public_key(testing::read_file(key.public_key));
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed.value_or(PublicKey{});
  }

  // The file and its signature in a folder of this test.
  std::filesystem::path signed_file(const std::string& content, const MinisignKey& key,
                                    SignatureKind kind, std::string& signature) {
    // Every call writes the same path in this test's own directory, so a later call replaces the
    // earlier file. The signature argument receives the text the signing helper returns.
    auto file = dir_ / "build";
    testing::write_file(file, content);
    signature = testing::minisign_sign(key, file, kind);
    return file;
  }

  static inline TempDir* keys_dir_ = nullptr;
  static inline MinisignKey trusted_;
  static inline MinisignKey other_;
  TempDir dir_;
};

// Line `index` (0-based) of a signature file, changed by `edit`.
std::string edit_line(const std::string& text, size_t index,
                      const std::function<void(std::string&)>& edit) {
  // Splits on newlines and keeps a final line that has no newline. An empty text gives no lines,
  // so at() throws for any index.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  edit(lines.at(index));
  std::string out;
  // Every line gets a newline back, so a text that did not end in one gains one: "a\nb" becomes
  // "a\nb\n".
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void flip_char(std::string& line, size_t at) {
  // 'A' becomes 'B' and any other character becomes 'A', so the line always changes at that place.
  // at() throws if the line is shorter.
  line.at(at) = line.at(at) == 'A' ? 'B' : 'A';
}

TEST_F(MinisignTest, AcceptsOnlyTheTrustedKeysSignatureOverTheseBytes) {
  // TrustedIdOtherKey verifies with the stranger's key bytes under the trusted key's id. The id
  // check therefore passes and only the signature check can refuse.
  enum class Key { Trusted, Other, TrustedIdOtherKey };
  struct Case {
    std::string name;
    SignatureKind kind;
    Key verify_with;
    // Changes the file content or the signature text after signing. The content is written back to
    // disk before verifying, so edits to the file reach the bytes that are checked.
    std::function<void(std::string& file, std::string& signature)> spoil;
    std::string want_error;  // empty: accepted
  };
  auto none = [](std::string&, std::string&) {};
  // Signature lines by index: 0 is the untrusted comment, 1 the signature, 2 the trusted comment
  // and 3 the signature over it. Expected errors are matched as substrings of the message.
  const std::vector<Case> cases = {
      {"prehashed ED signature", SignatureKind::Prehashed, Key::Trusted, none, ""},
      {"legacy Ed signature", SignatureKind::Legacy, Key::Trusted, none, ""},
      {"CRLF line endings", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) {
         std::string crlf;
         // Turns each newline into CRLF, which verification must accept.
         for (char c : s) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         s = crlf;
       },
       ""},
      {"another key's signature", SignatureKind::Prehashed, Key::Other, none,
       "not with the trusted key"},
      {"trusted key id on a different key", SignatureKind::Prehashed, Key::TrustedIdOtherKey, none,
       "the signature does not match the file"},
      {"flipped byte in the file", SignatureKind::Prehashed, Key::Trusted,
       [](std::string& f, std::string&) { f[f.size() / 2] ^= 0x01; },
       "the signature does not match the file"},
      {"flipped byte in the legacy-signed file", SignatureKind::Legacy, Key::Trusted,
       [](std::string& f, std::string&) { f[0] ^= 0x80; }, "the signature does not match the file"},
      {"byte appended to the file", SignatureKind::Prehashed, Key::Trusted,
       [](std::string& f, std::string&) { f += '\0'; }, "the signature does not match the file"},
      {"flipped byte in the signature", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s = edit_line(s, 1, [](auto& l) { flip_char(l, 40); }); },
       "the signature does not match the file"},
      {"trusted comment changed", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) {
         s = edit_line(s, 2, [](auto& l) { l = "trusted comment: timestamp:0\tfile:other"; });
       },
       "the trusted comment's signature does not match"},
      {"flipped byte in the global signature", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s = edit_line(s, 3, [](auto& l) { flip_char(l, 10); }); },
       "the trusted comment's signature does not match"},
      {"unknown algorithm", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s = edit_line(s, 1, [](auto& l) { l[0] = 'S'; }); },
       "unknown algorithm"},
      {"signature line cut short", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s = edit_line(s, 1, [](auto& l) { l.resize(50); }); },
       "signature line is not valid base64"},
      {"signature line not base64", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s = edit_line(s, 1, [](auto& l) { l[5] = '!'; }); },
       "signature line is not valid base64"},
      {"no untrusted comment", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s = edit_line(s, 0, [](auto& l) { l = "comment"; }); },
       "untrusted comment"},
      {"no trusted comment prefix", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) {
         s = edit_line(s, 2, [](auto& l) { l = "timestamp:1"; });
       },
       "no trusted comment"},
      {"last line missing", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s = s.substr(0, s.rfind('\n', s.size() - 2) + 1); },
       "does not have 4 lines"},
      {"extra line", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s += "junk\n"; }, "does not have 4 lines"},
      {"empty signature file", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s.clear(); }, "does not have 4 lines"},
      {"an HTML error page", SignatureKind::Prehashed, Key::Trusted,
       [](std::string&, std::string& s) { s = "<html><body>Not Found</body></html>"; },
       "does not have 4 lines"},
  };

  // Both keys are parsed once per test. forged copies the stranger's key and takes only the
  // trusted key's id.
  const PublicKey trusted = key_of(trusted_);
  const PublicKey other = key_of(other_);
  PublicKey forged = other;
  forged.key_id = trusted.key_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // About 200 KB, below the 1 MiB cap passed to verify_file, and long enough that the middle
    // byte flipped by one case lies in the padding.
    std::string content = "new launcher build\n" + std::string(200000, 'x');
    std::string signature;
    // Only the Other case signs with the stranger's key. TrustedIdOtherKey signs with the trusted
    // key and fails because forged holds the other key's bytes.
    auto file =
        signed_file(content, c.verify_with == Key::Other ? other_ : trusted_, c.kind, signature);
    c.spoil(content, signature);
    testing::write_file(file, content);
    const PublicKey& key = c.verify_with == Key::TrustedIdOtherKey ? forged : trusted;
    auto verified = verify_file(file, signature, key, 1 << 20);
    if (c.want_error.empty()) {
      ASSERT_TRUE(verified.has_value()) << verified.error();
      // On success verify_file returns the trusted comment, which by default starts with
      // "timestamp:".
      EXPECT_TRUE(verified->starts_with("timestamp:")) << *verified;
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_NE(verified.error().find(c.want_error), std::string::npos) << verified.error();
    }
  }
}

TEST_F(MinisignTest, RefusesAFileBeyondTheCapAndAMissingFile) {
  std::string signature;
  auto file = signed_file(std::string(5000, 'y'), trusted_, SignatureKind::Prehashed, signature);
  // The cap is inclusive: a 5000-byte file fails at 4999 and passes at 5000.
  auto too_big = verify_file(file, signature, key_of(trusted_), 4999);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().find("larger than 4999 bytes"), std::string::npos) << too_big.error();
  EXPECT_TRUE(verify_file(file, signature, key_of(trusted_), 5000).has_value());

  // A path that does not exist fails with a "cannot open" error rather than a signature error.
  auto missing = verify_file(dir_ / "absent", signature, key_of(trusted_), 5000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("cannot open"), std::string::npos) << missing.error();
}

TEST_F(MinisignTest, ReadsPublicKeyFilesAndRefusesBrokenOnes) {
  const std::string file = testing::read_file(trusted_.public_key);
  // The key line is the 56 characters after the first newline, that is, the second line of the
  // public key file.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  struct Case {
    std::string name;
    std::string input;
    bool ok;
  };
  // Only three inputs are accepted: the two-line file, its key line alone, and the file with CRLF
  // endings. Any other shape, a short or non-base64 key, or another algorithm prefix is refused.
  const std::vector<Case> cases = {
      {"the two-line file", file, true},
      {"the key line alone", key_line, true},
      {"CRLF endings", edit_line(file, 0, [](auto& l) { l += '\r'; }), true},
      {"empty", "", false},
      {"three lines", file + "extra\n", false},
      {"comment without key", file.substr(0, file.find('\n') + 1), false},
      {"not base64", "untrusted comment: x\n!!!!\n", false},
      {"key cut short", key_line.substr(0, 40), false},
      {"signature algorithm instead of key", "RUQ" + key_line.substr(3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_public_key(c.input).has_value(), c.ok);
  }
}

TEST_F(MinisignTest, AnswersTheTrustedCommentTheKeyVouchesFor) {
  std::string content = "new launcher build\n";
  auto file = dir_ / "build";
  testing::write_file(file, content);
  const std::string label = "kavo-launcher-build version=1.0.1 platform=linux-x86_64";
  // The label is given as the trusted comment, so verify_file must return exactly it instead of a
  // default timestamp line.
  std::string signature = testing::minisign_sign(trusted_, file, SignatureKind::Prehashed, label);
  auto comment = verify_file(file, signature, key_of(trusted_), 1 << 20);
  ASSERT_TRUE(comment.has_value()) << comment.error();
  EXPECT_EQ(*comment, label);
}

// ---- build labels

TEST(BuildLabelTest, ReadsOnlyTheExactForm) {
  struct Case {
    std::string name;
    std::string comment;
    std::optional<BuildLabel> want;
  };
  // Only the exact prefix-version-platform form with single spaces is read, and its version must
  // be one parse_version accepts and its platform lower case. build_label_text must give back the
  // same text.
  const std::vector<Case> cases = {
      {"release", "kavo-launcher-build version=1.0.1 platform=linux-x86_64",
       BuildLabel{"1.0.1", "linux-x86_64"}},
      {"other platform", "kavo-launcher-build version=2 platform=windows-x86_64",
       BuildLabel{"2", "windows-x86_64"}},
      {"minisign's own comment", "timestamp:1700000000\tfile:kavo-launcher\thashed", std::nullopt},
      {"empty", "", std::nullopt},
      {"another product's word", "kavo-game-build version=1.0.1 platform=linux-x86_64",
       std::nullopt},
      {"fields swapped", "kavo-launcher-build platform=linux-x86_64 version=1.0.1", std::nullopt},
      {"no platform", "kavo-launcher-build version=1.0.1", std::nullopt},
      {"empty platform", "kavo-launcher-build version=1.0.1 platform=", std::nullopt},
      {"upper-case platform", "kavo-launcher-build version=1.0.1 platform=Linux-x86_64",
       std::nullopt},
      {"a field more", "kavo-launcher-build version=1.0.1 platform=linux-x86_64 beta=1",
       std::nullopt},
      {"trailing blank", "kavo-launcher-build version=1.0.1 platform=linux-x86_64 ", std::nullopt},
      {"two blanks", "kavo-launcher-build  version=1.0.1 platform=linux-x86_64", std::nullopt},
      {"tab between fields", "kavo-launcher-build\tversion=1.0.1 platform=linux-x86_64",
       std::nullopt},
      {"pre-release version", "kavo-launcher-build version=1.0.1-rc1 platform=linux-x86_64",
       std::nullopt},
      {"empty version", "kavo-launcher-build version= platform=linux-x86_64", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto label = parse_build_label(c.comment);
    if (c.want) {
      ASSERT_TRUE(label.has_value()) << label.error();
      EXPECT_EQ(label->version, c.want->version);
      EXPECT_EQ(label->platform, c.want->platform);
      EXPECT_EQ(build_label_text(*label), c.comment) << "the signer writes what is read";
    } else {
      ASSERT_FALSE(label.has_value());
      // Every refusal gives the same message, whatever part of the form is wrong.
      EXPECT_EQ(label.error(),
                "the signature's trusted comment does not name a launcher build (expected "
                "\"kavo-launcher-build version=<version> platform=<platform>\")");
    }
  }
}

TEST(BuildLabelTest, OnlyANewerBuildForThisPlatformAndTheListedVersionPasses) {
  struct Case {
    std::string name;
    BuildLabel label;
    std::optional<std::string_view> listed;  // none: update_launcher, which has no manifest
    std::string want_error;                  // empty: passes
  };
  const std::vector<Case> cases = {
      {"newer, as listed", {"1.0.1", "linux-x86_64"}, "1.0.1", ""},
      {"newer, no manifest", {"1.0.10", "linux-x86_64"}, std::nullopt, ""},
      {"signed for another version than listed",
       {"1.0.1", "linux-x86_64"},
       "1.0.2",
       "the build was signed as version 1.0.1, but the manifest lists 1.0.2"},
      {"an older build offered as newer",
       {"0.9.0", "linux-x86_64"},
       "1.0.1",
       "the build was signed as version 0.9.0, but the manifest lists 1.0.1"},
      {"the same version written otherwise",
       {"1.0.1.0", "linux-x86_64"},
       "1.0.1",
       "the build was signed as version 1.0.1.0, but the manifest lists 1.0.1"},
      {"older, as listed",
       {"0.9.0", "linux-x86_64"},
       "0.9.0",
       "the build was signed as version 0.9.0, which is not newer than the running version 1.0.0"},
      {"older, no manifest",
       {"0.9.9", "linux-x86_64"},
       std::nullopt,
       "the build was signed as version 0.9.9, which is not newer than the running version 1.0.0"},
      {"the running version again",
       {"1.0", "linux-x86_64"},
       std::nullopt,
       "the build was signed as version 1.0, which is not newer than the running version 1.0.0"},
      {"another platform",
       {"1.0.1", "windows-x86_64"},
       "1.0.1",
       "the build was signed for windows-x86_64, not for linux-x86_64"},
      {"another platform, no manifest",
       {"1.0.1", "linux-aarch64"},
       std::nullopt,
       "the build was signed for linux-aarch64, not for linux-x86_64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running version is fixed at 1.0.0 and the platform at linux-x86_64. listed is the
    // manifest's version, or none when updating without a manifest.
    Status checked = check_build_label(
        c.label,
        BuildExpectation{.running = "1.0.0", .platform = "linux-x86_64", .listed = c.listed});
    if (c.want_error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.want_error);
    }
  }
}

TEST(SigningKeyTest, TheProfileKeyIsUsable) {
  // A profile with a broken key would refuse every update; the build's own key must parse.
  auto key = trusted_update_key();
  EXPECT_TRUE(key.has_value()) << key.error();
}

// ---- manifest

std::string manifest_text(const std::string& version, const Json& entry) {
  // A Windows entry is always present, so each document has a platforms object with a foreign
  // entry. The Linux entry is added only when entry is not null, which passing nullptr gives.
  Json doc = Json::object();
  doc["version"] = version;
  doc["notes"] = "Faster start";
  doc["pub_date"] = "2026-12-01T10:00:00Z";
  doc["platforms"] = Json::object();
  doc["platforms"]["windows-x86_64"] = Json{{"url", "https://elsewhere.example/x.exe"}};
  if (!entry.is_null()) doc["platforms"]["linux-x86_64"] = entry;
  return doc.dump();
}

// Pairs kPackageUrl with a short signature text; callers override either one to test that field
// alone.
Json package_entry(const std::string& url = kPackageUrl, const Json& signature = "sig") {
  return Json{{"url", url}, {"signature", signature}};
}

TEST(ManifestTest, ReadsOurDocumentAndRefusesBrokenOnes) {
  struct Case {
    std::string name;
    std::string input;
    std::string want_error;  // empty: parses
  };
  // Each variant edits a parsed valid document and changes only the members its name mentions.
  Json no_notes = Json::parse(manifest_text("1.0.1", package_entry()));
  no_notes["notes"] = nullptr;
  no_notes.erase("pub_date");
  Json version_number = Json::parse(manifest_text("1.0.1", package_entry()));
  version_number["version"] = 1.1;
  Json platforms_array = Json::parse(manifest_text("1.0.1", package_entry()));
  platforms_array["platforms"] = Json::array();
  Json no_platforms = Json::parse(manifest_text("1.0.1", package_entry()));
  no_platforms.erase("platforms");
  Json no_version = Json::parse(manifest_text("1.0.1", package_entry()));
  no_version.erase("version");
  // A missing Linux entry still parses, and the version is kept as text without being ordered.
  // Package URLs go through validate_url, so HTTP and untrusted hosts fail at this stage.
  const std::vector<Case> cases = {
      {"full document", manifest_text("1.0.1", package_entry()), ""},
      {"no notes or date", no_notes.dump(), ""},
      {"no entry for this platform", manifest_text("1.0.1", nullptr), ""},
      {"huge version is still a document",
       manifest_text("99999999999999999999999", package_entry()), ""},
      {"not JSON", "{\"version\":", "not valid JSON: parse error at line 1, column 12"},
      // A second member makes the parser move the first, nested one: a copy that recursed
      // once per level until the stack ran out.
      {"nested 100,000 deep",
       R"({"platforms":)" + std::string(100'000, '[') + std::string(100'000, ']') +
           R"(,"version":"1.0.1"})",
       "not valid JSON: parse error: arrays and objects nested deeper than 64 levels"},
      {"not an object", "[1,2]", "not a JSON object"},
      {"not UTF-8", "{\"version\":\"1.0.\xff\"}", "not UTF-8"},
      {"no version", no_version.dump(), "has no \"version\""},
      {"version is a number", version_number.dump(), "\"version\" in the manifest is not a text"},
      {"no platforms", no_platforms.dump(), "has no \"platforms\""},
      {"platforms is an array", platforms_array.dump(), "\"platforms\" in the manifest is not"},
      {"entry is a text", manifest_text("1.0.1", "https://x"), "entry is not an object"},
      {"entry without url", manifest_text("1.0.1", Json{{"signature", "s"}}), "has no \"url\""},
      {"url is a number", manifest_text("1.0.1", Json{{"url", 5}, {"signature", "s"}}),
       "\"url\" in the manifest's \"linux-x86_64\" entry is not a text"},
      {"entry without signature", manifest_text("1.0.1", Json{{"url", kPackageUrl}}),
       "has no \"signature\""},
      {"signature is an object", manifest_text("1.0.1", package_entry(kPackageUrl, Json::object())),
       "\"signature\" in the manifest's \"linux-x86_64\" entry is not a text"},
      {"package over http",
       manifest_text("1.0.1",
                     package_entry("http://" + std::string(profile::kDownloadHost) + "/b")),
       "URL must use HTTPS, got: http://"},
      {"package on an untrusted host",
       manifest_text("1.0.1", package_entry("https://evil.example/b")),
       "is from untrusted domain 'evil.example'"},
      {"package on an IP host", manifest_text("1.0.1", package_entry("https://127.0.0.1/b")),
       "is from untrusted domain '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = parse_manifest(c.input);
    if (c.want_error.empty()) {
      EXPECT_TRUE(manifest.has_value()) << manifest.error();
    } else {
      ASSERT_FALSE(manifest.has_value());
      EXPECT_NE(manifest.error().find(c.want_error), std::string::npos) << manifest.error();
    }
  }

  // Every member must land in release or package; a document without a Linux entry gives no
  // package.
  auto full = parse_manifest(manifest_text("1.0.1", package_entry(kPackageUrl, "the sig")));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->release.version, "1.0.1");
  EXPECT_EQ(full->release.notes, "Faster start");
  EXPECT_EQ(full->release.pub_date, "2026-12-01T10:00:00Z");
  ASSERT_TRUE(full->package.has_value());
  EXPECT_EQ(full->package->url, kPackageUrl);
  EXPECT_EQ(full->package->signature, "the sig");
  EXPECT_FALSE(parse_manifest(manifest_text("1.0.1", nullptr))->package.has_value());
}

// ---- small rules

TEST(ShellMetacharactersTest, FindsEachOfTheEight) {
  // Each of the eight is found in the middle of a path.
  for (char c : {'&', '|', '>', '<', '^', '`', '$', ';'}) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_TRUE(contains_shell_metacharacters("/opt/a" + std::string(1, c) + "b/launcher"));
  }
  // Blanks, backslashes, percent signs, quotes, exclamation marks and the empty text are not
  // counted.
  for (std::string_view safe : {"/opt/kavo launcher/bin", "C:\\Games\\x", "%TEMP%", "a\"b!c", ""})
    EXPECT_FALSE(contains_shell_metacharacters(safe)) << safe;
}

TEST(UpdateLockTest, OneUpdateAtATime) {
  {
    // The result holds the lock while it lives; a second try made meanwhile fails with a fixed
    // message.
    auto first = try_begin_update();
    ASSERT_TRUE(first.has_value());
    auto second = try_begin_update();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Update already in progress");
  }
  // Leaving the block destroyed first, so the lock is free again.
  EXPECT_TRUE(try_begin_update().has_value()) << "the lock is free again";
}

TEST(UpdateQuestionTest, NamesBothVersionsAndShowsTheStartOfTheNotes) {
  // The notes run past 3000 bytes, yet the question keeps the title line and the start of the
  // notes and stays under 2400 bytes in all.
  Release release{"1.0.1", "Line one\n" + std::string(3000, 'n') + "\xC3\xA9", ""};
  std::string text = update_question(release, "1.0.0");
  EXPECT_NE(text.find("KAVO-Velmor-Quellmoor-Launcher 1.0.1 is available (you have 1.0.0)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Line one"), std::string::npos);
  EXPECT_LT(text.size(), 2400u);

  // A cut through a two-byte character is repaired rather than shown broken.
  Release cut{"1.0.1", std::string(1999, 'a') + "\xC3\xA9", ""};
  EXPECT_FALSE(text::utf8_error(update_question(cut, "1.0.0")).has_value());
  // With empty notes, no release-notes part is added.
  EXPECT_EQ(update_question(Release{"1.0.1", "", ""}, "1.0.0").find("Release notes"),
            std::string::npos);
}

// ---- the manifest check against a local server

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() {
    // The handler runs on a server thread and reads the shared members under mutex_.
    server_.routes().Get("/gameserver/latest.json",
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::unique_lock lock(mutex_);
                           // When hang_ is set, the request is counted and held until the fixture
                           // releases it or a scaled 20 s pass. wait_for returns false only on
                           // that timeout, which sets server_gave_up_.
                           if (hang_) {
                             ++held_;
                             server_gave_up_ = !released_changed_.wait_for(
                                 lock, kavo::testing::scaled(20s), [this] { return released_; });
                           }
                           res.status = status_;
                           res.set_content(manifest_, "application/json");
                         });
    // Runs before routing for every request and counts it. It answers Unhandled so that normal
    // routing still serves the request.
    server_.routes().set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.start();
    // The checks below rely on the code under test reaching this server after it has started.
    server_.redirect_clients_here();
  }

  // Releases any handler still waiting, so it returns before server_, declared last and so
  // destroyed first, goes away.
  ~UpdateCheckTest() override {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_changed_.notify_all();
  }

  // Body and status change under the lock, so the server thread never reads them half-changed.
  void serve(std::string manifest, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
    status_ = status;
  }

  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  bool hang_ = false;
  int held_ = 0;                 // requests held while hanging
  bool server_gave_up_ = false;  // a held request outlasted the bound against a hang
  // Atomic because the pre-routing handler increments it on a server thread while the test reads
  // it without the mutex.
  std::atomic<int> requests_ = 0;
  std::string manifest_;
  int status_ = 200;
  testing::TlsServer server_;
};

TEST_F(UpdateCheckTest, OffersOnlyANewerOrderableVersion) {
  struct Case {
    std::string name;
    std::string listed;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"tenth patch after ninth", "1.0.10", true},
      {"newer minor", "1.1", true},
      {"same version", "1.0.9", false},
      {"same with fewer components", "1.0.9.0", false},
      {"older", "1.0.8", false},
      {"pre-release of a newer one", "1.0.10-beta", false},
      {"huge number", "99999999999999999999999.0", false},
      {"garbage", "latest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(manifest_text(c.listed, package_entry()));
    // The outer expected fails only when the check itself fails; its inner optional holds an offer
    // only for a newer version.
    auto update = check_for_update("1.0.9");
    ASSERT_TRUE(update.has_value()) << update.error();
    ASSERT_EQ(update->has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ((*update)->release.version, c.listed);
      EXPECT_EQ((*update)->package.url, kPackageUrl);
    }
  }
  // The manifest lives on the profile's web host, at the path the fixture's route serves.
  EXPECT_EQ(manifest_url(),
            "https://" + std::string(profile::kWebHost) + "/gameserver/latest.json");
}

TEST_F(UpdateCheckTest, FailsOnAnswersThatAreNotAManifest) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want_error;
  };
  // Non-200 answers fail with their status. A 200 body that is not a manifest fails too, as do a
  // newer version lacking a Linux package and a body past 1048576 bytes, here 2 MiB.
  const std::vector<Case> cases = {
      {"missing manifest", "not here", 404,
       "the update manifest could not be fetched: Server returned status: 404 Not Found"},
      {"server error", "", 503, "Server returned status: 503 Service Unavailable"},
      {"an HTML page", "<html></html>", 200, "the update manifest is unusable: "},
      {"newer version without a Linux package", manifest_text("2.0.0", nullptr), 200,
       "lists version 2.0.0 but no package for linux-x86_64"},
      {"oversized", std::string(2 * 1024 * 1024, ' '), 200, "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.body, c.status);
    auto update = check_for_update("1.0.0");
    ASSERT_FALSE(update.has_value());
    EXPECT_NE(update.error().find(c.want_error), std::string::npos) << update.error();
  }
}

TEST_F(UpdateCheckTest, AHangingManifestHostFailsWithinTheBound) {
  {
    // Set under the lock because the handler reads hang_ on the server thread.
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  Limits limits;
  // The check's own limit is far below the server's 20 s hold, so the client side must end the
  // wait.
  limits.check_timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto update = check_for_update("1.0.0", limits);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(update.has_value());
  EXPECT_NE(update.error().find("the update manifest could not be fetched"), std::string::npos)
      << update.error();
  // Using 0.9 rather than 1.0 leaves room for timer rounding; the lower bound shows the check
  // waited instead of failing at once.
  EXPECT_GE(took, 0.9);
  // The server had the request and still held it: the check's own limit ended the wait.
  std::lock_guard lock(mutex_);
  EXPECT_EQ(held_, 1);
  EXPECT_FALSE(server_gave_up_);
}

TEST_F(UpdateCheckTest, TheDialogAsksOnlyForANewerVersionAndAnswersThePage) {
  std::vector<std::string> asked;
  // Records each question as title|text and declines it, so no install starts.
  auto decline = [&](std::string_view title, std::string_view text) {
    asked.push_back(std::string(title) + "|" + std::string(text));
    return false;
  };

  serve(manifest_text("1.0.0", package_entry()));
  // An equal version gives a null answer and asks no question.
  auto current = check_with_dialog(decline, "1.0.0");
  ASSERT_TRUE(current.has_value()) << current.error();
  EXPECT_TRUE(current->is_null());
  EXPECT_TRUE(asked.empty());

  serve(manifest_text("1.2.0", package_entry()));
  auto newer = check_with_dialog(decline, "1.0.0");
  ASSERT_TRUE(newer.has_value()) << newer.error();
  // A declined newer version still answers the page with both versions.
  EXPECT_EQ(newer->dump(), R"({"version":"1.2.0","currentVersion":"1.0.0"})");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("Update available|KAVO-Velmor-Quellmoor-Launcher 1.2.0"))
      << asked[0];

  // A fetch failure is returned as an error and asks nothing, so the count of questions stays at
  // one.
  serve("gone", 404);
  auto broken = check_with_dialog(decline, "1.0.0");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("404 Not Found"), std::string::npos) << broken.error();
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(UpdateCheckTest, AnInstallRefusedByTheLockTouchesNothing) {
  // The silent start-up update holds the lock; the dialog's consent must not start a second
  // download of the same package.
  serve(manifest_text("1.2.0", package_entry()));
  // The lock is taken here and held to the end of the test, before the check runs.
  auto held = try_begin_update();
  ASSERT_TRUE(held.has_value());
  // Counted just before the check, so only its own requests are compared.
  const int before = requests_;
  // Consent is given, so an install is attempted and must be refused by the lock.
  auto answer = check_with_dialog([](std::string_view, std::string_view) { return true; }, "1.0.0");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Update already in progress");
  EXPECT_EQ(requests_, before + 1) << "only the manifest was fetched";
}

}  // namespace
}  // namespace kavo::update
