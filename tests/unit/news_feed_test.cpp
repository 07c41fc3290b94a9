// The forum feed's line scan and the tag text it takes from each line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/portal/portal_service.h"

namespace kavo::portal {
namespace {

// The cases expect the text between the first "<tag>" and the first "</tag>" after it. The result
// is nullopt when either marker is missing or the closing one comes first.
TEST(ExtractTagText, Table) {
  struct Case {
    std::string name;
    std::string line;
    std::string tag;
    std::optional<std::string> want;
  };
  // The entity cases fix the order of replacement. "&amp;gt;" stays "&gt;" while "&amp;quot;"
  // becomes a quote, so &lt; and &gt; are replaced before &amp;, and &quot; and &#39; after it;
  // "&amp;amp;" loses only one level.
  const std::vector<Case> cases = {
      {"plain", "<title>Patch 1.2</title>", "title", "Patch 1.2"},
      {"empty text", "<title></title>", "title", ""},
      {"text around the markup", "x<link>https://a.example/t/1</link>y", "link",
       "https://a.example/t/1"},
      {"first closing markup wins", "<title>a</title>b</title>", "title", "a"},
      {"prefixed tag name", "<dc:creator>Mira</dc:creator>", "dc:creator", "Mira"},
      {"no closing markup", "<title>Patch 1.2", "title", std::nullopt},
      {"no opening markup", "Patch 1.2</title>", "title", std::nullopt},
      {"closing before opening", "</title>Patch<title>", "title", std::nullopt},
      {"other tag", "<link>x</link>", "title", std::nullopt},
      {"lt gt amp", "<title>a &lt;b&gt; &amp; c</title>", "title", "a <b> & c"},
      {"quote and apostrophe", "<title>&quot;Kai&#39;s&quot;</title>", "title", "\"Kai's\""},
      // The entities are replaced one after another, each over the whole text.
      {"amp then gt stays an entity", "<title>&amp;gt;</title>", "title", "&gt;"},
      {"amp then lt stays an entity", "<title>&amp;lt;</title>", "title", "&lt;"},
      {"amp then quot becomes a quote", "<title>&amp;quot;</title>", "title", "\""},
      {"amp then #39 becomes an apostrophe", "<title>&amp;#39;</title>", "title", "'"},
      {"double amp decoded once", "<title>&amp;amp;</title>", "title", "&amp;"},
      {"unknown entity kept", "<title>&nbsp;&#38;</title>", "title", "&nbsp;&#38;"},
      {"CDATA kept as it stands", "<title><![CDATA[Tom & Jerry]]></title>", "title",
       "<![CDATA[Tom & Jerry]]>"},
      {"non-ASCII text", "<title>Grüße – 新</title>", "title", "Grüße – 新"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_tag_text(c.line, c.tag), c.want);
  }
}

// Builds one item with each tag on its own line, since the scan works line by line. The "0" before
// n fits a one-digit n, as every caller here passes 1 to 6.
std::string item(int n) {
  const std::string id = std::to_string(n);
  return "<item>\n<title>Thread " + id + "</title>\n<link>https://forum.example/t/" + id +
         "</link>\n<pubDate>Mon, 0" + id + " Jan 2024 10:00:00 +0000</pubDate>\n" +
         "<dc:creator>user" + id + "</dc:creator>\n</item>\n";
}

// The value scan_news_feed is expected to give for item(n). dc:creator becomes "author", and the
// keys follow the tag order of item(n).
Json full_item(int n) {
  const std::string id = std::to_string(n);
  return Json{{"title", "Thread " + id},
              {"link", "https://forum.example/t/" + id},
              {"pubDate", "Mon, 0" + id + " Jan 2024 10:00:00 +0000"},
              {"author", "user" + id}};
}

// The channel's own title and link come before any item and must not appear. Only the first five
// of the six items are kept.
TEST(ScanNewsFeed, SixItemsGiveTheFirstFiveInFeedOrderWithKeysInTagOrder) {
  std::string feed =
      "<?xml version=\"1.0\"?>\n<rss>\n<channel>\n<title>Forum</title>\n"
      "<link>https://forum.example/</link>\n";
  for (int n = 1; n <= 6; ++n) feed += item(n);
  feed += "</channel>\n</rss>\n";

  const Json items = scan_news_feed(feed);
  Json want = Json::array();
  for (int n = 1; n <= 5; ++n) want.push_back(full_item(n));
  EXPECT_EQ(items, want);
  // Key order is part of the answer the page receives.
  EXPECT_EQ(items.dump(), want.dump());
}

// An item opens on a trimmed line that is "<item>" or starts with "<item ", and it closes on a
// trimmed "</item>" line. Field tags count only at the start of a trimmed line, and only "\n"
// separates lines.
TEST(ScanNewsFeed, Table) {
  struct Case {
    std::string name;
    std::string feed;
    Json want;
  };
  // In "close on the title's line", the line "<title>A</title></item>" is read only as a title
  // line. The item stays open, and the next "<item>" drops it, so only B survives.
  const std::vector<Case> cases = {
      {"empty body", "", Json::array()},
      {"feed without items", "<rss>\n<channel>\n<title>Forum</title>\n</channel>\n</rss>",
       Json::array()},
      {"channel title and link outside items are ignored",
       "<title>Forum</title>\n<link>https://forum.example/</link>\n<item>\n<title>A</title>\n"
       "</item>\n<title>Trailing</title>\n",
       Json::parse(R"([{"title":"A"}])")},
      {"only a title gives a single key", "<item>\n<title>A</title>\n</item>",
       Json::parse(R"([{"title":"A"}])")},
      {"keys in the order first found",
       "<item>\n<dc:creator>m</dc:creator>\n<title>A</title>\n"
       "<link>l</link>\n</item>",
       Json::parse(R"([{"author":"m","title":"A","link":"l"}])")},
      {"a repeated tag overwrites in place",
       "<item>\n<title>A</title>\n<link>l</link>\n<title>B</title>\n</item>",
       Json::parse(R"([{"title":"B","link":"l"}])")},
      {"item with attributes starts an item", "<item rdf:about=\"x\">\n<title>A</title>\n</item>",
       Json::parse(R"([{"title":"A"}])")},
      {"a bare <item is no item start", "<item\n<title>A</title>\n</item>", Json::array()},
      {"<items> is no item start", "<items>\n<title>A</title>\n</item>", Json::array()},
      {"close on the title's line never finishes the item",
       "<item>\n<title>A</title></item>\n<item>\n<title>B</title>\n</item>",
       Json::parse(R"([{"title":"B"}])")},
      {"close on the title's line at the end of the body is dropped",
       "<item>\n<title>A</title></item>", Json::array()},
      {"an unfinished item is dropped when the next starts",
       "<item>\n<title>A</title>\n<item>\n<link>l</link>\n</item>",
       Json::parse(R"([{"link":"l"}])")},
      {"an unfinished item at the end is dropped",
       "<item>\n<title>A</title>\n</item>\n<item>\n<title>B</title>\n",
       Json::parse(R"([{"title":"A"}])")},
      {"close without an open item adds nothing", "</item>\n<item>\n<title>A</title>\n</item>",
       Json::parse(R"([{"title":"A"}])")},
      {"an empty item counts", "<item>\n</item>", Json::parse(R"([{}])")},
      {"a title line without its closing markup adds no title",
       "<item>\n<title>A\n<link>l</link>\n</item>", Json::parse(R"([{"link":"l"}])")},
      {"empty title", "<item>\n<title></title>\n</item>", Json::parse(R"([{"title":""}])")},
      {"tag not at the start of the line is ignored", "<item>\nx <title>A</title>\n</item>",
       Json::parse(R"([{}])")},
      {"other tags inside the item are ignored",
       "<item>\n<description>d</description>\n<guid>g</guid>\n<title>A</title>\n</item>",
       Json::parse(R"([{"title":"A"}])")},
      {"CRLF lines", "<item>\r\n<title>A</title>\r\n</item>\r\n",
       Json::parse(R"([{"title":"A"}])")},
      {"leading blanks and tabs, trailing blanks",
       "  <item>  \n\t\t<title>A</title>\t\n \t</item> \n", Json::parse(R"([{"title":"A"}])")},
      {"Unicode white space is trimmed",
       "\u00a0<item>\u3000\n\u2003<title>A</title>\n</item>\u00a0",
       Json::parse(R"([{"title":"A"}])")},
      {"text inside the markup is not trimmed", "<item>\n<title>  A \t</title>\n</item>",
       Json::parse(R"([{"title":"  A \t"}])")},
      {"CDATA is kept", "<item>\n<title><![CDATA[A & B]]></title>\n</item>",
       Json::parse(R"([{"title":"<![CDATA[A & B]]>"}])")},
      {"entities in every field",
       "<item>\n<title>a &amp;gt; b</title>\n<link>/t?a=1&amp;b=2</link>\n"
       "<dc:creator>O&#39;Neil</dc:creator>\n</item>",
       Json::parse(R"([{"title":"a &gt; b","link":"/t?a=1&b=2","author":"O'Neil"}])")},
      {"a one-line feed gives nothing",
       "<rss><channel><item><title>A</title></item><item><title>B</title></item></channel></rss>",
       Json::array()},
      {"CR alone does not split lines", "<item>\r<title>A</title>\r</item>", Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The feed is compared as a whole, so a missing, extra or reordered item fails the case just
    // as a wrong field does.
    EXPECT_EQ(scan_news_feed(c.feed), c.want);
  }
}

// The sixth item is well formed here, so getting five shows the cap rather than a parse failure.
TEST(ScanNewsFeed, StopsAfterTheFifthItem) {
  // Anything after the fifth finished item is never looked at, even broken markup.
  std::string feed;
  for (int n = 1; n <= 5; ++n) feed += item(n);
  feed += "<item>\n<title>late</title>\n</item>\n";
  const Json items = scan_news_feed(feed);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items.back(), full_item(5));

  // Unfinished and broken items do not count towards the five.
  std::string mixed = "<item>\n<title>x</title></item>\n";
  // The broken first item is dropped when item(1) opens, so seven "<item>" lines still yield
  // item(1) to item(5).
  for (int n = 1; n <= 6; ++n) mixed += item(n);
  const Json counted = scan_news_feed(mixed);
  ASSERT_EQ(counted.size(), 5u);
  EXPECT_EQ(counted.front(), full_item(1));
  EXPECT_EQ(counted.back(), full_item(5));
}

TEST(ScanNewsFeed, InvalidUtf8StaysScannableAndDumpsWithReplacement) {
  // The "\xc3</item>" line does not trim to "</item>", so the item only closes on the following
  // line. The invalid title bytes are kept as they are.
  const Json items = scan_news_feed("<item>\n<title>a\xff\xfe b</title>\n\xc3</item>\n</item>");
  ASSERT_EQ(items.size(), 1u);
  // The dump uses no indent, no ASCII escaping, and the replace handler, so each of the two
  // invalid bytes becomes U+FFFD instead of the dump throwing.
  EXPECT_EQ(items.dump(-1, ' ', false, Json::error_handler_t::replace),
            "[{\"title\":\"a\xef\xbf\xbd\xef\xbf\xbd b\"}]");
}

}  // namespace
}  // namespace kavo::portal
