/*
 * Table test for http::validate_url, which accepts a URL only when it uses HTTPS and its parsed
 * host is an allowed domain or a subdomain of one. The host is judged after URL parsing, so letter
 * case, percent escapes, IDNA mapping, user information, fragments, backslashes and IP forms are
 * resolved first. Error texts quote the host as parsed. kAllowedList and untrusted() rebuild the
 * refusal text, which lists the domains in their configured order.
 */
#include "http/trusted_host.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kavo::http {
namespace {

// Must match the list exactly as the refusal message prints it, in the order the ASSERT_EQ below
// checks.
constexpr std::string_view kAllowedList =
    "[\"dl.brightfold.example\", \"www.quellmoor.example\", \"brightfold.example\", "
    "\"quellmoor.example\"]";

// Builds the expected refusal for url whose parsed host is host. The two can differ, as in the
// IPv4 short form, which is quoted as 127.0.0.1.
std::string untrusted(std::string_view url, std::string_view host) {
  return "URL '" + std::string(url) + "' is from untrusted domain '" + std::string(host) +
         "'. Allowed domains: " + std::string(kAllowedList);
}

TEST(ValidateUrl, AcceptsHttpsUnderAnAllowedDomainAndRefusesTheRest) {
  // The texts below spell the list out as the default service profile has it.
  ASSERT_EQ(ALLOWED_DOMAINS,
            (std::array<std::string_view, 4>{"dl.brightfold.example", "www.quellmoor.example",
                                             "brightfold.example", "quellmoor.example"}));
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> want_error;  // none: accepted
  };
  // A host passes when it equals an allowed name or ends with a dot followed by one. That is why
  // SUB. and a.b. subdomains pass while a name that only ends in the same letters fails. Scheme
  // errors show the scheme lower-cased with "://" added, even for a URL that had no slashes.
  const std::vector<Case> cases = {
      {"file host", "https://dl.brightfold.example/x", std::nullopt},
      {"upper case", "HTTPS://SUB.QUELLMOOR.EXAMPLE/", std::nullopt},
      {"deep subdomain with port and query", "https://a.b.brightfold.example:8443/x?q",
       std::nullopt},
      {"user information", "https://user:pw@www.quellmoor.example/", std::nullopt},
      {"percent-encoded host", "https://dl.brightfold%2Eexample/", std::nullopt},
      {"international mapping to an allowed host",
       "https://\xEF\xBD\x84l.brightfold\xE3\x80\x82"
       "example/",  // full-width d, ideographic dot
       std::nullopt},
      {"soft hyphen removed by IDNA",
       "https://bright\xC2\xAD"
       "fold.example/",
       std::nullopt},
      {"plain http", "http://dl.brightfold.example/", "URL must use HTTPS, got: http://"},
      {"upper-case other scheme", "FTP://dl.brightfold.example/",
       "URL must use HTTPS, got: ftp://"},
      {"scheme without host", "mailto:dl.brightfold.example", "URL must use HTTPS, got: mailto://"},
      {"letters without the dot", "https://evilbrightfold.example/",
       "URL 'https://evilbrightfold.example/' is from untrusted domain "
       "'evilbrightfold.example'. Allowed domains: [\"dl.brightfold.example\", "
       "\"www.quellmoor.example\", \"brightfold.example\", \"quellmoor.example\"]"},
      {"allowed name as a subdomain", "https://brightfold.example.evil.com/",
       untrusted("https://brightfold.example.evil.com/", "brightfold.example.evil.com")},
      {"allowed name as user", "https://brightfold.example@evil.com/",
       untrusted("https://brightfold.example@evil.com/", "evil.com")},
      {"allowed name in the fragment", "https://evil.com#@brightfold.example",
       "URL 'https://evil.com#@brightfold.example' is from untrusted domain 'evil.com'. "
       "Allowed domains: [\"dl.brightfold.example\", \"www.quellmoor.example\", "
       "\"brightfold.example\", \"quellmoor.example\"]"},
      {"backslash ends the host", "https://evil.com\\@brightfold.example/",
       untrusted("https://evil.com\\@brightfold.example/", "evil.com")},
      {"IPv4 address", "https://127.0.0.1/", untrusted("https://127.0.0.1/", "127.0.0.1")},
      {"IPv4 short form", "https://0x7f.1/", untrusted("https://0x7f.1/", "127.0.0.1")},
      {"IPv6 address", "https://[::1]/", untrusted("https://[::1]/", "[::1]")},
      {"trailing dot", "https://brightfold.example./",
       untrusted("https://brightfold.example./", "brightfold.example.")},
      {"Punycode look-alike", "https://xn--brightfld-67a.example/",
       untrusted("https://xn--brightfld-67a.example/", "xn--brightfld-67a.example")},
      {"no scheme", "no-scheme", "Invalid URL 'no-scheme': relative URL without a base"},
      {"no host", "https://", "Invalid URL 'https://': empty host"},
      {"not UTF-8",
       "https://dl.brightfold.example/\xFF"
       "x",
       "Invalid URL 'https://dl.brightfold.example/\xEF\xBF\xBDx': invalid utf-8 sequence of 1 "
       "bytes from index 30"},
      {"bad port", "https://dl.brightfold.example:70000/",
       "Invalid URL 'https://dl.brightfold.example:70000/': invalid port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = validate_url(c.url);
    if (!c.want_error) {
      EXPECT_TRUE(got) << got.error();
    } else {
      // ASSERT_FALSE ends the test before error() is read on a success.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want_error);
    }
  }
}

}  // namespace
}  // namespace kavo::http
