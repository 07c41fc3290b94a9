/*
 * Checks embedded_font_faces, which rewrites a font stylesheet so it keeps only @font-face rules
 * with url() sources naming files in the embedded key set. Relative urls are resolved against the
 * sheet's own key, and kept sources are written back as absolute keys. Other sources, rules
 * without a kept source, and other rules are dropped. An unterminated @font-face rule fails the
 * whole call.
 */
#include "embed_assets/font_css.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo::embed {
namespace {

// The sheet's own key and the only two font files that count as embedded.
const std::set<std::string> kKeys = {
    "/vendor/inter/inter.css",
    "/vendor/inter/files/a.woff2",
    "/vendor/inter/files/b.woff2",
};

// Builds a rule in the same layout the function writes back, so expected outputs can be built with
// it too.
std::string face(std::string_view src) {
  return "@font-face {\n  font-weight: 400;\n  src: " + std::string(src) + ";\n}";
}

TEST(FontFaces, KeepOnlySourcesOfEmbeddedFiles) {
  struct Case {
    const char* name;
    std::string css;
    std::string want;
  };
  // With the sheet at /vendor/inter/inter.css, both ./files/a.woff2 and ../inter/files/a.woff2
  // resolve to /vendor/inter/files/a.woff2. Climbing past the root resolves to /files/a.woff2,
  // which is not a key. Each kept rule is followed by "\n", and a sheet with nothing kept gives
  // "".
  const std::vector<Case> cases = {
      {"woff fallback dropped",
       "/* a */\n" +
           face("url(./files/a.woff2) format('woff2'), url(./files/a.woff) format('woff')"),
       face("url(/vendor/inter/files/a.woff2) format('woff2')") + "\n"},
      {"subset not embedded: whole rule dropped",
       face("url(./files/greek.woff2) format('woff2')") + "\n" +
           face("url(./files/b.woff2) format('woff2')"),
       face("url(/vendor/inter/files/b.woff2) format('woff2')") + "\n"},
      {"quoted and parent-relative", face("url(\"../inter/files/a.woff2\") format('woff2')"),
       face("url(/vendor/inter/files/a.woff2) format('woff2')") + "\n"},
      {"absolute key", face("url('/vendor/inter/files/b.woff2')"),
       face("url(/vendor/inter/files/b.woff2)") + "\n"},
      {"other host never kept", face("url(https://fonts.files.example/vendor/inter/files/a.woff2)"),
       ""},
      {"protocol-relative never kept",
       face("url(//fonts.files.example/vendor/inter/files/a.woff2)"), ""},
      {"climbing above the root stays at the root", face("url(../../../../files/a.woff2)"), ""},
      {"local() source dropped", face("local('Inter'), url(./files/a.woff2)"),
       face("url(/vendor/inter/files/a.woff2)") + "\n"},
      {"rule without src dropped", "@font-face { font-weight: 400; }", ""},
      {"other rules dropped", "body { color: red; }\n" + face("url(./files/a.woff2)"),
       face("url(/vendor/inter/files/a.woff2)") + "\n"},
      {"empty sheet", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sheet's key is the base for resolving relative urls.
    std::expected<std::string, std::string> out =
        embedded_font_faces(c.css, "/vendor/inter/inter.css", kKeys);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(FontFaces, RefuseAnUnterminatedRule) {
  // Neither text closes the rule with a brace.
  for (std::string css : {"@font-face { src: url(./files/a.woff2);", "@font-face"}) {
    SCOPED_TRACE(css);
    std::expected<std::string, std::string> out =
        embedded_font_faces(css, "/vendor/inter/inter.css", kKeys);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "unterminated @font-face rule");
  }
}

}  // namespace
}  // namespace kavo::embed
