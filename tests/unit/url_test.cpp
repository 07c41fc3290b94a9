#include "http/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavo::http {
namespace {

using kavo::testing::read_file;
using kavo::testing::TempDir;
using kavo::testing::write_file;

const std::filesystem::path kFixtures = std::filesystem::path(KAVO_FIXTURES_DIR) / "url";

// The parts of a URL as the browser's URL object shows them, the shape of the conformance data
// and of the Node.js answers.
Json api_view(const Url& url) {
  return Json{
      {"href", url.href},
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"hostname", url.host},
      {"port", url.port ? std::to_string(*url.port) : ""},
      {"pathname", url.path},
      {"search", url.query && !url.query->empty() ? "?" + *url.query : ""},
      {"hash", url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""},
  };
}

Json pick_api_fields(const Json& entry) {
  Json out = Json::object();
  for (const char* key : {"href", "protocol", "username", "password", "hostname", "port",
                          "pathname", "search", "hash"})
    out[key] = entry.at(key);
  return out;
}

// The conformance data escapes some lone UTF-16 surrogates, which a JSON reader refuses; a
// browser turns them into U+FFFD before parsing, so the same is done here.
std::string replace_lone_surrogates(std::string_view json) {
  auto escape_at = [&](size_t i) -> std::optional<unsigned> {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return std::nullopt;
    return static_cast<unsigned>(std::stoul(std::string(json.substr(i + 2, 4)), nullptr, 16));
  };
  std::string out;
  for (size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    std::optional<unsigned> unit = escape_at(i);
    if (!unit) {  // any other escape, copied whole so "\\u" is not misread
      out += json.substr(i, 2);
      i += 2;
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      std::optional<unsigned> low = escape_at(i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out += json.substr(i, 12);
        i += 12;
        continue;
      }
    }
    out += *unit >= 0xD800 && *unit <= 0xDFFF ? std::string("\\uFFFD")
                                              : std::string(json.substr(i, 6));
    i += 6;
  }
  return out;
}

const Json& corpus() {
  static const Json data =
      Json::parse(replace_lone_surrogates(read_file(kFixtures / "urltestdata.json")));
  return data;
}

// The scheme of an input as the parser will see it, if it has one.
std::optional<std::string> scheme_of(std::string_view input) {
  std::string s;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  size_t start = 0;  // leading C0 controls and spaces are dropped
  while (start < s.size() && static_cast<unsigned char>(s[start]) <= 0x20) ++start;
  if (start == s.size() || !std::isalpha(static_cast<unsigned char>(s[start]))) return std::nullopt;
  std::string scheme;
  for (size_t i = start; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') return scheme;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "ws", "wss", "ftp", "file"})
    if (scheme == s) return true;
  return false;
}

// Whether an entry's expectation holds for its input alone. An input with a scheme does not
// depend on its base, unless the scheme is special and the base's own ("http:x" against an
// http base is relative to it).
bool is_absolute_entry(const Json& entry) {
  if (!entry.contains("base") || entry["base"].is_null()) return true;
  std::optional<std::string> scheme = scheme_of(entry["input"].get<std::string>());
  if (!scheme) return false;
  return !(is_special(*scheme) && scheme_of(entry["base"].get<std::string>()) == scheme);
}

TEST(UrlCorpus, AgreesWithTheStandardsTestDataOnEveryAbsoluteInput) {
  int checked = 0;
  for (const Json& entry : corpus()) {
    if (entry.is_string() || !is_absolute_entry(entry)) continue;
    const std::string input = entry["input"].get<std::string>();
    SCOPED_TRACE("input " + Json(input).dump());
    Result<Url> got = parse_url(input);
    ++checked;
    if (entry.value("failure", false)) {
      EXPECT_FALSE(got) << "parsed as " << got->href;
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(api_view(*got), pick_api_fields(entry));
  }
  // Guards the selection above: the data has about 400 absolute inputs.
  EXPECT_GT(checked, 350);
}

TEST(UrlCorpus, RefusesEveryInputWithoutAScheme) {
  for (const Json& entry : corpus()) {
    if (entry.is_string()) continue;
    const std::string input = entry["input"].get<std::string>();
    if (scheme_of(input)) continue;
    SCOPED_TRACE("input " + Json(input).dump());
    Result<Url> got = parse_url(input);
    ASSERT_FALSE(got) << "parsed as " << got->href;
    EXPECT_EQ(got.error(), url_error::kRelativeWithoutBase);
  }
}

// ---- the parts of a parsed URL ----------------------------------------------------------------

TEST(ParseUrl, SplitsAUrlIntoItsParts) {
  struct Case {
    std::string name;
    std::string input;
    Url want;
  };
  auto url = [](std::string scheme, std::string user, std::string pass, HostKind kind,
                std::string host, std::optional<uint16_t> port, std::string path,
                std::optional<std::string> query, std::optional<std::string> fragment,
                std::string href) {
    return Url{scheme, user, pass, kind, host, port, path, query, fragment, href};
  };
  const std::vector<Case> cases = {
      {"everything", "HTTPS://us%65r:p@ss@[0:0::1]:8443/a/./b/../c?q=1#top",
       url("https", "us%65r", "p%40ss", HostKind::IPv6, "[::1]", 8443, "/a/c", "q=1", "top",
           "https://us%65r:p%40ss@[::1]:8443/a/c?q=1#top")},
      {"default port dropped", "https://Dl.Brightfold.Example:443",
       url("https", "", "", HostKind::Domain, "dl.brightfold.example", std::nullopt, "/",
           std::nullopt, std::nullopt, "https://dl.brightfold.example/")},
      {"empty query and fragment kept", "https://h/?#",
       url("https", "", "", HostKind::Domain, "h", std::nullopt, "/", "", "", "https://h/?#")},
      {"IPv4 in short form", "https://0x7f.1/",
       url("https", "", "", HostKind::IPv4, "127.0.0.1", std::nullopt, "/", std::nullopt,
           std::nullopt, "https://127.0.0.1/")},
      {"international domain", "https://Bücher.example/",
       url("https", "", "", HostKind::Domain, "xn--bcher-kva.example", std::nullopt, "/",
           std::nullopt, std::nullopt, "https://xn--bcher-kva.example/")},
      {"opaque host", "sc://Ñ:1/x",
       url("sc", "", "", HostKind::Opaque, "%C3%91", 1, "/x", std::nullopt, std::nullopt,
           "sc://%C3%91:1/x")},
      {"empty host", "sc:///x",
       url("sc", "", "", HostKind::Empty, "", std::nullopt, "/x", std::nullopt, std::nullopt,
           "sc:///x")},
      {"no host", "mailto:a@b?subject=hi",
       url("mailto", "", "", HostKind::None, "", std::nullopt, "a@b", "subject=hi", std::nullopt,
           "mailto:a@b?subject=hi")},
      {"file drive letter", "file:///C|/x/../..",
       url("file", "", "", HostKind::Empty, "", std::nullopt, "/C:/", std::nullopt, std::nullopt,
           "file:///C:/")},
      {"file localhost", "file://LOCALHOST/x",
       url("file", "", "", HostKind::Empty, "", std::nullopt, "/x", std::nullopt, std::nullopt,
           "file:///x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Url> got = parse_url(c.input);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->username, c.want.username);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->host_kind, c.want.host_kind);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->query, c.want.query);
    EXPECT_EQ(got->fragment, c.want.fragment);
    EXPECT_EQ(got->href, c.want.href);
  }
}

TEST(ParseUrl, DescribesEachKindOfFailure) {
  struct Case {
    std::string input;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"no-scheme", url_error::kRelativeWithoutBase},
      {"//brightfold.example/", url_error::kRelativeWithoutBase},
      {"", url_error::kRelativeWithoutBase},
      {"https://", url_error::kEmptyHost},
      {"https://user@/", url_error::kEmptyHost},
      {"https://:443/", url_error::kEmptyHost},
      {"https://h:65536/", url_error::kInvalidPort},
      {"https://h:99999999999999999999999/", url_error::kInvalidPort},
      {"https://h:-1/", url_error::kInvalidPort},
      {"https://1.2.3.4.5/", url_error::kInvalidIpv4},
      {"https://1.2.3.256/", url_error::kInvalidIpv4},
      {"https://foo.09/", url_error::kInvalidIpv4},
      {"https://[::1/", url_error::kInvalidIpv6},
      {"https://[1::2::3]/", url_error::kInvalidIpv6},
      {"https://[::1.2.3]/", url_error::kInvalidIpv6},
      {"https://exa mple/", url_error::kInvalidDomainCharacter},
      {"https://a%00b/", url_error::kInvalidDomainCharacter},
      {"https://\xEF\xBC\x85\xEF\xBC\x96\xEF\xBC\x95vil.example/",  // full-width "%65"
       url_error::kInvalidDomainCharacter},
      {"sc://a b/", url_error::kInvalidDomainCharacter},
      {"https://xn--/", url_error::kInvalidIdna},
      {"https://\xC2\xAD/", url_error::kInvalidIdna},  // a soft hyphen maps to nothing
      {"https://a\xE2\x80\x8D"
       "b/",
       url_error::kInvalidIdna},  // a joiner between letters
      {"https://%ff.example/", url_error::kInvalidIdna},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Json(c.input).dump());
    Result<Url> got = parse_url(c.input);
    ASSERT_FALSE(got) << "parsed as " << got->href;
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(ParseUrl, RefusesTextThatIsNotUtf8) {
  Result<Url> got = parse_url(
      "https://h/\xFF"
      "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid utf-8 sequence of 1 bytes from index 10");
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A file name becomes one segment of a file's address: parsed, the address keeps that segment
// exactly as written (no character ends it, starts a query or fragment, or turns it into a dot
// segment), and decoding the segment gives the name back.
TEST(PercentEncodeComponent, NamesSurviveAsOneSegmentOfAnAddress) {
  struct Case {
    std::string name;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"plain-name_1.2~x.pak", "plain-name_1.2~x.pak"},
      {"a b.bin", "a%20b.bin"},
      {"hash#1.bin", "hash%231.bin"},
      {"what?.bin", "what%3F.bin"},
      {"100%.bin", "100%25.bin"},
      {"%2e%2e", "%252e%252e"},
      {"...", "..."},
      {"back\\slash", "back%5Cslash"},
      {"a/b", "a%2Fb"},
      {"+&=;:@$,", "%2B%26%3D%3B%3A%40%24%2C"},
      {"!'()*", "!'()*"},
      {"[x]{y}|^`\"<>", "%5Bx%5D%7By%7D%7C%5E%60%22%3C%3E"},
      {"\xC3\xA9\xE6\xBC\xA2", "%C3%A9%E6%BC%A2"},
      {"tab\tand\x7F", "tab%09and%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string encoded = percent_encode_component(c.name);
    EXPECT_EQ(encoded, c.encoded);
    Result<Url> url = parse_url("https://dl.example/KAVO/" + encoded + "/end.bin");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->path, "/KAVO/" + encoded + "/end.bin");
    EXPECT_FALSE(url->query.has_value());
    EXPECT_FALSE(url->fragment.has_value());
    EXPECT_EQ(percent_decode(encoded), c.name);
  }
}

// ---- differential test against Node.js --------------------------------------------------------

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// Addresses chosen to hit the places where parsers disagree, and where a trusted-host check can
// be fooled: user information, backslashes, fragments, IDNA mapping, IPv4 short forms, ports.
const std::vector<std::string> kTrickyInputs = {
    "https://evil.example\\@www.quellmoor.example/",
    "https:evil.example",
    "HTTPS://SUB.QUELLMOOR.EXAMPLE/",
    "https://a.b.brightfold.example:8443/x?q",
    "https://user:pw@www.quellmoor.example/",
    "https://evil.com#@brightfold.example",
    "https://evil.com?@brightfold.example",
    "https://evil.com\\brightfold.example/",
    "https://brightfold.example@evil.com/",
    "https://brightfold.example%2F@evil.com/",
    "https://brightfold.example%40evil.com/",
    "https://a:b@c:d@brightfold.example/",
    "https://@brightfold.example/",
    "https://:@brightfold.example/",
    "https://0x7f.1/",
    "https://127.1/",
    "https://0177.0.0.1/",
    "https://2130706433/",
    "https://0x7f000001/",
    "https://127.0.0.1./",
    "https://1.2.65535/",
    "https://1.2.65536/",
    "https://0x/",
    "https://0x.0x.0/",
    "https://foo.0x/",
    "https://999999999999/",
    "https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/",  // full-width digits
    "https://%65vil.example/",
    "https://brightfold%2Eexample/",
    "https://brightfold.example%2eevil.com/",
    "https://brightfold.example%E3%80%82/",
    "https://%E2%98%83.example/",
    "https://xn--nxasmq6b.example/",
    "https://XN--NXASMQ6B.example/",
    "https://xn--brightfold.example/",
    "https://xn--ls8h.example/",
    "https://\xC3\xB1.example/",               // ñ
    "https://\xC3\x9F.example/",               // ß stays (non-transitional)
    "https://\xC4\xB1.example/",               // dotless i
    "https://\xE2\x85\xA7.example/",           // Roman numeral eight
    "https://\xEF\xBC\xA2RIGHTFOLD.example/",  // full-width B
    "https://brightfold\xEF\xBC\x8E"
    "example/",  // full-width full stop
    "https://brightfold\xE3\x80\x82"
    "example/",  // ideographic full stop
    "https://brightfold.example\xE3\x80\x82/",
    "https://bright\xC2\xAD"
    "fold.example/",  // soft hyphen
    "https://bright\xE2\x80\x8B"
    "fold.example/",  // zero-width space
    "https://bright\xEF\xBB\xBF"
    "fold.example/",  // zero-width no-break space
    "https://bright\xE3\x80\x80"
    "fold.example/",  // ideographic space
    "https://exa mple/",
    "https://exa\tmple/",
    "https://bright\nfold.example/",
    "  https://brightfold.example/  ",
    "\x01https://brightfold.example/\x1f",
    "https://brightfold.example./",
    "https://brightfold.example../",
    "https://a..b/",
    "https://./",
    "https://-brightfold.example/",
    "https://ab--cd.example/",
    "https://-\xC3\xB1.example/",  // the hyphen rules are off for international names too
    "https://\xC3\xB1-.example/",
    "https://ab--\xC3\xB1.example/",
    "https://\xC3\xB1..example/",
    "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example/",
    // No DNS length limits: a 70-letter international label, and a 300-letter name.
    "https://" + repeat("\xC3\xB1", 70) + ".example/",
    "https://" +
        repeat("\xC3\xB1"
               "aaaaaaaa.",
               33) +
        "example/",
    "https://[::1]/",
    "https://[0:0:0:0:0:0:0:1]/",
    "https://[::ffff:127.0.0.1]/",
    "https://[1:0:0:2:0:0:0:3]/",
    "https://[1:2:3:4:5:6:7:8]/",
    "https://[1::2::3]/",
    "https://[::1]x/",
    "https://[::1.2.3.4x]/",
    "https://[/",
    "https://]/",
    "https://1.2.3.4.5/",
    "https://example.com:65536/",
    "https://example.com:65535/",
    "https://example.com:0443/",
    "https://example.com:/",
    "https://example.com:-1/",
    "https:\\\\brightfold.example\\x\\y",
    "https:///brightfold.example/",
    "https://user@/",
    "https://brightfold.example?q#f",
    "https://brightfold.example/a/../../b/./c/%2e%2E/d/%2E",
    "https://brightfold.example/\xC3\xA4 x?\xC3\xA4 x#\xC3\xA4 x",
    "https://brightfold.example/'\"<>`{}|^?'\"<>`{}|^#'\"<>`{}|^",
    "http://dl.brightfold.example/",
    "ftp://brightfold.example:21/",
    "wss://brightfold.example:443/",
    "file:///C|/x/../..",
    "file://localhost/x",
    "file://brightfold.example/x",
    "file:c:\\x",
    "sc://\xC3\xB1/",
    "sc://[::1]/",
    "sc://a b/",
    "sc:opaque path ?q",
    "sc:/a/../b",
    "sc:/..//x",
    "mailto:user@brightfold.example",
    "javascript:alert(1)",
    "blob:https://brightfold.example/1",
    "no-scheme",
    "//brightfold.example/",
    "1https://x/",
    "https//x",
    ":",
};

// Where our parser is deliberately stricter than the Node.js 20 in the project's tools, whose
// IDNA code lags the rules: a Punycode label must decode to non-ASCII text (current UTS #46);
// in a name that holds right-to-left text every label keeps the bidi rule of RFC 5893; and a
// label of more than about 1000 code points is refused rather than encoded in quadratic time.
const std::vector<std::string> kStricterThanNode = {
    "https://xn--ab-.example/",
    "https://xn--a-.example/",
    "https://1\xD7\x90.example/",  // a digit before a Hebrew letter
    "https://\xD9\xA1/",           // an Arabic-Indic digit alone
    "https://" + repeat("\xC3\xB1", 1500) + ".example/",
};

// Runs `node` with `args`, waits, answers the exit status or a failure description.
Result<int> run_node(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<int> status = testing::run_program(argv);
  if (!status)
    return fail(status.error() +
                " (the URL parser's reference test needs Node.js on PATH; the project's "
                "install script installs it)");
  return status;
}

// Node's parse of every input, in order (null where it fails).
Result<Json> node_parse(const std::vector<std::string>& inputs) {
  TempDir dir;
  write_file(dir / "in.json", Json(inputs).dump());
  Result<int> status = run_node({(kFixtures / "node_url_oracle.js").string(),
                                 (dir / "in.json").string(), (dir / "out.json").string()});
  if (!status) return fail(status.error());
  if (*status != 0) return fail("node exited with status " + std::to_string(*status));
  return Json::parse(read_file(dir / "out.json"));
}

TEST(UrlDifferential, AgreesWithNodeOnTrickyAndConformanceInputs) {
  std::vector<std::string> inputs = kTrickyInputs;
  for (const Json& entry : corpus())
    if (!entry.is_string()) inputs.push_back(entry["input"].get<std::string>());
  const Result<Json> answers = node_parse(inputs);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + Json(inputs[i]).dump());
    Result<Url> got = parse_url(inputs[i]);
    const Json& answer = (*answers)[i];
    if (answer.is_null()) {
      EXPECT_FALSE(got) << "parsed as " << got->href << ", node refuses it";
      continue;
    }
    ASSERT_TRUE(got) << got.error() << ", node gives " << answer["href"];
    EXPECT_EQ(api_view(*got), answer);
  }
}

TEST(UrlDifferential, RefusesNamesThatNodeStillAccepts) {
  for (const std::string& input : kStricterThanNode) {
    SCOPED_TRACE("input " + Json(input).dump());
    Result<Url> got = parse_url(input);
    ASSERT_FALSE(got) << "parsed as " << got->href;
    EXPECT_EQ(got.error(), url_error::kInvalidIdna);
  }
}

}  // namespace
}  // namespace kavo::http
