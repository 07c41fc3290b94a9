/*
 * Tests the embedded asset table. Its keys must equal the files under web/ (hidden ones skipped),
 * plus a fixed set of copies from node_modules, the generated font sheet and the generated profile
 * script, and each source file must come back byte for byte with the MIME type its extension
 * gives. vendored_sources and web_sources rebuild the expected keys and paths from the source
 * tree, and expected_mime restates the extension table apart from mime_type_for. The lookup tests
 * give find_asset raw requested paths and check that only table keys answer and the working folder
 * never does. The last test takes one compressed entry from detail::embedded_assets and checks
 * that brotli_decompress refuses damaged or oversized streams with fixed error prefixes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pages/asset_table.h"
#include "pages/assets.h"
#include "support/temp_dir.h"

namespace kavo::pages {
namespace {

namespace fs = std::filesystem;
using kavo::testing::read_file;

// Root of the source tree, taken from the KAVO_SOURCE_DIR macro; every expected file is read below
// it, so these tests need the tree on disk.
const fs::path kSource = KAVO_SOURCE_DIR;

// What the table must hold besides web/: key -> file below node_modules/.
std::map<std::string, fs::path> vendored_sources() {
  std::map<std::string, fs::path> files = {
      {"/vendor/gsap.min.js", "gsap/dist/gsap.min.js"},
      {"/vendor/anime.min.js", "animejs/lib/anime.min.js"},
      {"/vendor/swiper-bundle.min.js", "swiper/swiper-bundle.min.js"},
      {"/vendor/swiper-bundle.min.css", "swiper/swiper-bundle.min.css"},
      {"/vendor/particles.js", "particles.js/particles.js"},
      {"/vendor/inter/LICENSE", "@fontsource/inter/LICENSE"},
  };
  // Three subsets times four weights gives twelve font files, e.g.
  // "/vendor/inter/files/inter-latin-ext-700-normal.woff2" from
  // "@fontsource/inter/files/inter-latin-ext-700-normal.woff2".
  for (std::string subset : {"latin", "latin-ext", "cyrillic"}) {
    for (std::string weight : {"400", "500", "600", "700"}) {
      std::string name = "inter-" + subset + "-" + weight + "-normal.woff2";
      files["/vendor/inter/files/" + name] = fs::path("@fontsource/inter/files") / name;
    }
  }
  // The map is filled with paths relative to node_modules and only made absolute here, so the
  // table above stays short.
  for (auto& [key, path] : files) path = kSource / "node_modules" / path;
  return files;
}

// Every file under web/ by key, hidden files left out as the build leaves them out.
std::map<std::string, fs::path> web_sources() {
  std::map<std::string, fs::path> files;
  const fs::path root = kSource / "web";
  // Keys are root-relative generic paths with a leading slash, e.g. web/utils/download.js becomes
  // "/utils/download.js".
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with(".")) {
      // For a hidden folder this skips its whole subtree, not just the entry itself.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Folders and other non-regular entries give no key.
    if (!it->is_regular_file()) continue;
    files["/" + it->path().lexically_relative(root).generic_string()] = it->path();
  }
  return files;
}

// Case-sensitive suffix match, first row wins; ".json" cannot be taken by ".js" because "x.json"
// does not end in ".js". Anything unmatched, such as "/vendor/inter/LICENSE", is
// application/octet-stream.
std::string_view expected_mime(std::string_view key) {
  struct Row {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Row kRows[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".webp", "image/webp"},    {".ico", "image/x-icon"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
  };
  for (const Row& row : kRows) {
    if (key.ends_with(row.extension)) return row.mime;
  }
  return "application/octet-stream";
}

TEST(AssetTable, HoldsExactlyTheWebFilesAndTheVendoredCopies) {
  std::set<std::string> want;
  for (const auto& [key, path] : web_sources()) want.insert(key);
  for (const auto& [key, path] : vendored_sources()) want.insert(key);
  // No source file stands behind these two keys, so they are added by hand.
  want.insert("/vendor/inter/inter.css");
  want.insert("/profile.js");  // generated from the service profile at build time
  // Makes sure the walk of web/ actually found the page, so the comparison below cannot pass on
  // vendored keys alone.
  ASSERT_TRUE(want.contains("/index.html"));

  std::vector<std::string_view> paths = asset_paths();
  // asset_paths must come back sorted; the set comparison below ignores order.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), want);
}

TEST(AssetTable, ServesEverySourceFileByteForByteWithItsMimeType) {
  std::map<std::string, fs::path> sources = web_sources();
  sources.merge(vendored_sources());
  for (const auto& [key, path] : sources) {
    SCOPED_TRACE(key);
    std::optional<Asset> asset = find_asset(key);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->mime, expected_mime(key));
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch on large binary bodies prints the
    // path instead of both bodies.
    EXPECT_TRUE(asset->body == read_file(path)) << "differs from " << path;
  }
}

TEST(AssetTable, FontSheetNamesOnlyTheEmbeddedFaces) {
  std::optional<Asset> sheet = find_asset("/vendor/inter/inter.css");
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(sheet->mime, "text/css");
  const std::string& css = sheet->body;

  // Every url() must be a key of the table, or the page would ask for a file it cannot get.
  std::set<std::string> referenced;
  // Captures everything between "url(" and the first ")", so the sheet must name bare keys; a
  // quoted url would keep its quotes and match no key.
  const std::regex url(R"(url\(([^)]*)\))");
  for (auto it = std::sregex_iterator(css.begin(), css.end(), url); it != std::sregex_iterator();
       ++it) {
    referenced.insert((*it)[1].str());
  }
  std::set<std::string> fonts;
  for (const auto& [key, path] : vendored_sources()) {
    if (key.ends_with(".woff2")) fonts.insert(key);
  }
  EXPECT_EQ(referenced, fonts);

  // One face per file, each with its unicode range so the browser fetches only the subsets in use.
  std::size_t faces = 0;
  // Moving one past each hit keeps the same occurrence from being counted twice; with twelve font
  // files, twelve faces are expected.
  for (std::size_t at = 0; (at = css.find("@font-face", at)) != std::string::npos; ++at) ++faces;
  EXPECT_EQ(faces, fonts.size());
  std::size_t ranges = 0;
  for (std::size_t at = 0; (at = css.find("unicode-range:", at)) != std::string::npos; ++at) {
    ++ranges;
  }
  EXPECT_EQ(ranges, fonts.size());
  // Each weight must appear with exactly this spacing, e.g. "font-weight: 400;".
  for (std::string weight : {"400", "500", "600", "700"}) {
    EXPECT_NE(css.find("font-weight: " + weight + ";"), std::string::npos) << weight;
  }
}

// The shell is handed whatever the web view asked for; only the table may answer it.
TEST(AssetLookup, AnswersFromTheTableOnly) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> want;  // the key served, or none
  };
  // The lookup cuts the path at the first '?' or '#', percent-decodes escapes in either case, then
  // needs an exact, case-sensitive key. Dot segments are never resolved, so "/../index.html"
  // simply names no key. A bare, short or bad escape, or one decoding to NUL, finds nothing.
  const std::vector<Case> cases = {
      {"plain", "/index.html", "/index.html"},
      {"query and fragment dropped", "/index.html?x=1#y", "/index.html"},
      {"fragment before a question mark", "/index.html#y?x=1", "/index.html"},
      {"percent-decoded", "/index%2Ehtml", "/index.html"},
      {"encoded slash is just a slash", "/vendor%2Fgsap.min.js", "/vendor/gsap.min.js"},
      {"lower-case escapes", "/index%2ehtml", "/index.html"},
      {"unknown", "/nope.js", std::nullopt},
      {"dot segments are not resolved", "/../index.html", std::nullopt},
      {"encoded dot segments", "/%2E%2E/index.html", std::nullopt},
      {"encoded traversal", "/..%2Findex.html", std::nullopt},
      {"the source folder is not a prefix", "/web/index.html", std::nullopt},
      {"system file", "/etc/passwd", std::nullopt},
      {"root", "/", std::nullopt},
      {"empty", "", std::nullopt},
      {"only a query", "?x=/index.html", std::nullopt},
      {"no leading slash", "index.html", std::nullopt},
      {"case matters", "/INDEX.HTML", std::nullopt},
      {"doubled slash", "//index.html", std::nullopt},
      {"escaped NUL", "/index.html%00", std::nullopt},
      {"bare percent", "/index.html%", std::nullopt},
      {"short escape", "/index.html%2", std::nullopt},
      {"bad escape", "/index%zzhtml", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Asset> asset = find_asset(c.path);
    ASSERT_EQ(asset.has_value(), c.want.has_value());
    if (c.want) {
      // Compares against the body found under the expected key, which shows which entry answered
      // without knowing its contents.
      EXPECT_EQ(asset->body, find_asset(*c.want)->body);
    }
  }
}

// Files in the working folder must not be reachable: the lookup never touches the disk.
TEST(AssetLookup, IgnoresFilesInTheWorkingFolder) {
  kavo::testing::TempDir dir;
  // Planted files share names with an unknown key and with a real key.
  kavo::testing::write_file(dir / "nope.js", "planted");
  kavo::testing::write_file(dir / "index.html", "planted");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  std::optional<Asset> unknown = find_asset("/nope.js");
  std::optional<Asset> relative = find_asset("nope.js");
  std::optional<Asset> index = find_asset("/index.html");
  // The working folder is restored before any assertion, so a failing ASSERT cannot leave the
  // process inside the temporary folder.
  fs::current_path(before);

  EXPECT_FALSE(unknown.has_value());
  EXPECT_FALSE(relative.has_value());
  ASSERT_TRUE(index.has_value());
  // The real key still answers with the source file, not the planted one.
  EXPECT_EQ(index->body, read_file(kSource / "web" / "index.html"));
}

TEST(AssetMime, FollowsTheExtension) {
  struct Case {
    const char* path;
    std::string_view want;
  };
  // "/map.js.map" ends in ".map", not ".js", and "/upper.JS" fails the case-sensitive match, so
  // both fall to application/octet-stream.
  const std::vector<Case> cases = {
      {"/index.html", "text/html"},
      {"/utils/download.js", "text/javascript"},
      {"/modern.css", "text/css"},
      {"/translations.json", "application/json"},
      {"/assets/qmo-1.webp", "image/webp"},
      {"/assets/favicon.ico", "image/x-icon"},
      {"/icons/kavo_server.png", "image/png"},
      {"/assets/flag.svg", "image/svg+xml"},
      {"/vendor/inter/files/a.woff2", "font/woff2"},
      {"/vendor/inter/LICENSE", "application/octet-stream"},
      {"/map.js.map", "application/octet-stream"},
      {"/upper.JS", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for(c.path), c.want);
  }
}

// A damaged stream must give an error, never garbage or an unbounded buffer.
TEST(BrotliDecompress, RefusesDamagedStreams) {
  const detail::EmbeddedAsset* gsap = nullptr;
  // Linear scan of the embedded entries; the test then needs the entry to exist.
  for (const detail::EmbeddedAsset& entry : detail::embedded_assets()) {
    if (entry.path == "/vendor/gsap.min.js") gsap = &entry;
  }
  ASSERT_NE(gsap, nullptr);
  // size is the decompressed length; it is passed below as the output limit.
  const std::string stream(gsap->brotli);
  const std::string original = read_file(vendored_sources()["/vendor/gsap.min.js"]);

  // A limit equal to the exact size succeeds, while one byte less fails (see the cases), so the
  // limit is inclusive.
  Result<std::string> whole = brotli_decompress(stream, gsap->size);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_TRUE(*whole == original);

  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    const char* want;  // start of the error text
  };
  const std::vector<Case> cases = {
      {"empty", "", gsap->size, "Invalid brotli stream: truncated"},
      {"truncated", stream.substr(0, stream.size() / 2), gsap->size,
       "Invalid brotli stream: truncated"},
      {"trailing bytes", stream + "xyz", gsap->size, "Invalid brotli stream: bytes after the end"},
      {"larger than the limit", stream, gsap->size - 1,
       "Invalid brotli stream: larger than expected"},
      {"no room at all", stream, 0, "Invalid brotli stream: larger than expected"},
      {"garbage", std::string(64, '\xff'), gsap->size, "Invalid brotli stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = brotli_decompress(c.input, c.limit);
    ASSERT_FALSE(out.has_value());
    // Only the prefix is checked, so the decoder may append detail after it.
    EXPECT_TRUE(out.error().starts_with(c.want)) << out.error();
  }
}

}  // namespace
}  // namespace kavo::pages
