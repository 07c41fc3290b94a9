/*
 * Tests the page's content security policy and its per-load nonce. The policy text is fixed apart
 * from the nonce in script-src and style-src, new_nonce gives fresh base64 of sixteen random
 * bytes, and apply_nonce swaps every exact kNoncePlaceholder for the nonce in one forward pass.
 * The served index.html must carry the placeholder, so that after apply_nonce its inline script
 * and style match the nonce in the policy sent with it. open_rule_allows limits which addresses
 * may be opened to mail, phone and web forms.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavo/service_profile.h"
#include "pages/assets.h"
#include "pages/content_policy.h"
#include "pages/open_rule.h"

namespace kavo::pages {
namespace {

TEST(ContentPolicy, IsTheFixedTextWithTheNonceInScriptAndStyle) {
  // The host list comes from the compiled service profile, so the exact text is only checked for
  // the profile whose web host matches.
  if (profile::kWebHost != "launcher.kavo.example") {
    GTEST_SKIP() << "built against another service profile";
  }
  EXPECT_EQ(content_security_policy("N0nce+/="),
            "default-src 'self'; "
            "script-src 'self' 'unsafe-inline' https://cdn.scripts.example 'nonce-N0nce+/='; "
            "style-src 'self' 'unsafe-inline' https://cdn.scripts.example "
            "https://fonts.styles.example 'nonce-N0nce+/='; "
            "font-src 'self' https://fonts.files.example https://cdn.scripts.example; "
            "img-src 'self' data: https:; "
            "connect-src 'self' https://*.kavo.example https://*.quellmoor.example "
            "https://*.brightfold.example https://launcher.kavo.example "
            "https://support.brightfold.example https://quellmoor.example "
            "https://dl.brightfold.example");
}

TEST(Nonce, IsFreshSixteenRandomBytesInBase64) {
  std::set<std::string> seen;
  // A thousand draws must all differ; a repeat fails at once.
  for (int i = 0; i < 1000; ++i) {
    std::string nonce = new_nonce();
    // Sixteen bytes in base64 take six four-character groups, 24 characters; the last group holds
    // one byte and so ends in two '=' pads.
    ASSERT_EQ(nonce.size(), 24u) << nonce;
    ASSERT_TRUE(nonce.ends_with("==")) << nonce;
    // EVP_DecodeBlock does not drop padding and returns three bytes per four characters, 24 / 4 *
    // 3 = 18, hence the 18-byte buffer; an invalid character would return -1.
    unsigned char raw[18];
    ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(nonce.data()), 24), 18)
        << nonce;
    ASSERT_TRUE(seen.insert(nonce).second) << "repeated " << nonce;
  }
}

TEST(Nonce, ReplacesEveryPlaceholder) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  // Only the exact, case-sensitive "{{CSP_NONCE}}" is replaced; in "{{{CSP_NONCE}}}" the outer
  // braces stay.
  const std::vector<Case> cases = {
      {"none", "<p>plain</p>", "<p>plain</p>"},
      {"empty", "", ""},
      {"script and style",
       "<style nonce=\"{{CSP_NONCE}}\"></style><script nonce=\"{{CSP_NONCE}}\"></script>",
       "<style nonce=\"ABC=\"></style><script nonce=\"ABC=\"></script>"},
      {"adjacent", "{{CSP_NONCE}}{{CSP_NONCE}}", "ABC=ABC="},
      {"at both ends", "{{CSP_NONCE}} x {{CSP_NONCE}}", "ABC= x ABC="},
      {"damaged placeholders stay", "{{CSP_NONCE} {CSP_NONCE}} {{csp_nonce}}",
       "{{CSP_NONCE} {CSP_NONCE}} {{csp_nonce}}"},
      {"overlapping braces", "{{{CSP_NONCE}}}", "{ABC=}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_nonce(c.html, "ABC="), c.want);
  }
  // The nonce itself is never scanned again.
  EXPECT_EQ(apply_nonce("a{{CSP_NONCE}}b", "{{CSP_NONCE}}"), "a{{CSP_NONCE}}b");
}

TEST(Nonce, ServedPageCarriesTheNonceOfItsLoadOnly) {
  std::optional<Asset> page = find_asset("/index.html");
  ASSERT_TRUE(page.has_value());
  ASSERT_NE(page->body.find(kNoncePlaceholder), std::string::npos)
      << "index.html has no nonce placeholder, so its inline script and style would be blocked";
  const std::string first = new_nonce();
  const std::string second = new_nonce();
  std::string html = apply_nonce(page->body, first);
  EXPECT_EQ(html.find(kNoncePlaceholder), std::string::npos);
  EXPECT_NE(html.find("nonce=\"" + first + "\""), std::string::npos);
  // Drawing a second nonce does not leak into the page; only the nonce passed to apply_nonce
  // appears.
  EXPECT_EQ(html.find(second), std::string::npos);
  EXPECT_NE(content_security_policy(first).find("'nonce-" + first + "'"), std::string::npos);
}

TEST(OpenRule, AdmitsMailPhoneAndWebAddressesOnly) {
  struct Case {
    const char* name;
    std::string url;
    bool want;
  };
  const std::vector<Case> cases = {
      {"mail", "mailto:a@b", true},
      {"phone", "tel:12", true},
      {"https", "https://ab", true},
      {"http with a path", "http://a.b/c", true},
      {"https with a path", "https://forum.brightfold.example/support/", true},
      {"one character after the scheme", "https://a", false},
      {"not a word character", "https://-x", false},
      {"file", "file:///etc/passwd", false},
      {"ftp", "ftp://x", false},
      {"javascript", "javascript:alert(1)", false},
      {"data", "data:text/html,<script>", false},
      {"empty", "", false},
      {"bare scheme", "mailto:", false},
      {"plus in a phone number", "tel:+4912", false},
      {"scheme case matters", "HTTPS://ab", false},
      {"leading blank", " https://ab", false},
      {"second line", "x\nhttps://ab", false},
      {"line break after the host's first character", "https://a\nb", false},
      {"non-ASCII host", "https://\xc3\xa9x", false},
      {"very long address", "https://a" + std::string(1 << 20, 'b'), true},
      {"very long refused address", "ftp://a" + std::string(1 << 20, 'b'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_rule_allows(c.url), c.want);
  }
}

}  // namespace
}  // namespace kavo::pages
