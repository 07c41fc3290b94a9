// The server list: from the service's JSON to the exact protobuf bytes the game client reads,
// the relays of the built-in settings, and the diagnostic of the character counts.

#include "kavolib/game/server_list.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kavolib/game/window.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace kavolib::game {
namespace {

using kavo::Json;
using kavo::testing::log_has;

// Builds a byte string from values written as ints, each taken as one char, so bytes above 0x7F
// can be listed plainly.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Passes the relays under RELAY_SERVERS, the key parse_server_list reads them from, then
// serializes; a failed parse records a test failure and gives an empty string so the comparisons
// still run.
std::string encode(const Json& root, const Json& relays = Json::array()) {
  kavo::Result<wire::ServerList> list = parse_server_list(root, Json{{"RELAY_SERVERS", relays}});
  EXPECT_TRUE(list) << list.error();
  return list ? list->SerializeAsString() : std::string();
}

// The bytes of the ServerList's own fields after its servers: last_server_id 2800 and
// sort_criterion 3.
const std::string kTail = bytes_of({0x15, 0xF0, 0x0A, 0x00, 0x00, 0x1D, 0x03, 0x00, 0x00, 0x00});

TEST(ServerListBytes, MatchWhatTheGameClientReads) {
  // An empty servers list still yields the list's own trailing fields, because last_server_id and
  // sort_criterion are not zero here.
  EXPECT_EQ(hex_bytes(encode(Json::parse(R"({"servers":[]})"))), hex_bytes(kTail));

  std::string one = bytes_of({0x0A, 0x13, 0x0D, 0x05, 0x00, 0x00, 0x00, 0x12, 0x02, 0x41, 0x00,
                              0x3D, 0x01, 0x00, 0x00, 0x0A, 0x45, 0x79, 0x1E, 0x00, 0x00}) +
                    kTail;
  EXPECT_EQ(hex_bytes(encode(Json::parse(
                R"({"servers":[{"id":5,"name":"A","address":"10.0.0.1","port":7801}]})"))),
            hex_bytes(one));

  // Text fields are stored as UTF-16LE bytes, so the expected strings are built with the same
  // conversion.
  auto utf16 = [](std::string_view text) { return to_utf16le_bytes(text); };
  std::string relay = bytes_of({0x0A, 0x68, 0x0D, 0x0F, 0x27, 0x00, 0x00, 0x12, 0x18}) +
                      utf16("Relay Server") + bytes_of({0x1A, 0x0A}) + utf16("Relay") +
                      bytes_of({0x22, 0x18}) + utf16("Relay Server") + bytes_of({0x2A, 0x04}) +
                      utf16("no") + bytes_of({0x32, 0x0C}) + utf16("Online") +
                      bytes_of({0x3D, 0x01, 0x00, 0x00, 0x7F, 0x45, 0x79, 0x1E, 0x00, 0x00, 0x4D,
                                0x01, 0x00, 0x00, 0x00}) +
                      kTail;
  // A relay given as an empty object is filled entirely from defaults, the texts shown included,
  // and is placed in the list like a server.
  EXPECT_EQ(hex_bytes(encode(Json::parse(R"({"servers":[]})"), Json::parse("[{}]"))),
            hex_bytes(relay));

  // A server longer than 127 bytes needs a two-byte length: 64 UTF-16 units of name.
  std::string long_name(64, 'n');
  // 64 'n' characters become 128 bytes of UTF-16, so both the name's length and the enclosing
  // server's length exceed 127.
  std::string encoded = encode(
      Json{{"servers",
            Json::array({{{"id", 1}, {"name", long_name}, {"address", "1.2.3.4"}, {"port", 1}}})}});
  EXPECT_EQ(hex_bytes(encoded.substr(0, 3)), "0A 92 01");  // 146 bytes
  // The name field starts at offset 8, after the server's three header bytes and the five bytes of
  // its id field.
  EXPECT_EQ(hex_bytes(encoded.substr(8, 3)), "12 80 01");
}

TEST(ServerListBytes, FieldsInNumberOrderAndZerosLeftOut) {
  Json full = Json::parse(R"({"servers":[{"id":2801,"name":"Velmor","title":"PvE",
      "category":"Normal","queue":"no","population":"Low","address":"127.0.0.1","port":7801,
      "available":1,"unavailable_message":"x"}],"sort_criterion":0})");
  // The JSON gives title before category, yet the bytes must follow field numbers, and a
  // sort_criterion of 0 must be left out entirely.
  std::string bytes = encode(full);
  // Inside the server: category (3) before title (4), whatever the JSON's order.
  std::string category = bytes_of({0x1A, 0x0C}) + to_utf16le_bytes("Normal");
  std::string title = bytes_of({0x22, 0x06}) + to_utf16le_bytes("PvE");
  ASSERT_NE(bytes.find(category), std::string::npos);
  EXPECT_LT(bytes.find(category), bytes.find(title));
  EXPECT_NE(bytes.find(bytes_of({0x4D, 0x01, 0x00, 0x00, 0x00})), std::string::npos);
  // sort_criterion 0 is left out: the message ends with last_server_id.
  EXPECT_EQ(hex_bytes(bytes.substr(bytes.size() - 5)), "15 F0 0A 00 00");

  struct Case {
    const char* name;
    Json sort;
    std::uint32_t want;
  };
  // Only a non-negative integer replaces the default of 3, and a value past 32 bits keeps its low
  // 32 bits: 4294967297 is 2^32 + 1, which gives 1. Text, negative numbers and fractions fall back
  // to 3.
  const std::vector<Case> sorts = {
      {"absent", nullptr, 3}, {"text", "3", 3},     {"low 32 bits", 4294967297ull, 1},
      {"negative", -2, 3},    {"fraction", 2.5, 3}, {"given", 7, 7},
  };
  for (const Case& c : sorts) {
    SCOPED_TRACE(c.name);
    Json root = {{"servers", Json::array()}};
    if (!c.sort.is_null()) root["sort_criterion"] = c.sort;
    EXPECT_EQ(parse_server_list(root, Json::object())->sort_criterion(), c.want);
  }
}

TEST(ServerListParse, LeavesOutBadEntriesWithTheirLine) {
  // capture_log gathers log lines so each case can read the lines it produced.
  kavo::testing::capture_log();
  struct Case {
    const char* name;
    Json entry;
    const char* line;  // empty: left out without a line
  };
  // Builds a valid server and overrides the chosen fields, so each case differs from a good entry
  // in one place.
  auto server = [](Json patch) {
    Json entry = {{"id", 5}, {"name", "A"}, {"address", "10.0.0.1"}, {"port", 7801}};
    entry.update(patch);
    return entry;
  };
  // An id whose low 32 bits are 0, as with 0 and 2^32, is dropped without an error line, while an
  // id that is not a non-negative integer is refused with one. An address needs four dotted
  // numbers up to 255, with no leading zero, sign or blank. Ports 0 and 70000 get their own
  // message, and negative or text ports count as missing.
  const std::vector<Case> refused = {
      {"id 0", server({{"id", 0}}), ""},
      {"id 2^32", server({{"id", 4294967296ull}}), ""},
      {"id -1", server({{"id", -1}}), "ERROR - Missing or invalid 'id' field"},
      {"id 1.5", server({{"id", 1.5}}), "ERROR - Missing or invalid 'id' field"},
      {"id text", server({{"id", "5"}}), "ERROR - Missing or invalid 'id' field"},
      {"no name", server({{"name", nullptr}}),
       "ERROR - Missing or invalid 'name' field for server 5"},
      {"no address", server({{"address", 1}}),
       "ERROR - Missing or invalid 'address' field for server 5"},
      {"leading zero", server({{"address", "010.0.0.1"}}),
       "ERROR - Invalid server address format: 010.0.0.1 for server 5"},
      {"five numbers", server({{"address", "1.2.3.4.5"}}), "Invalid server address format"},
      {"256", server({{"address", "256.1.1.1"}}), "Invalid server address format"},
      {"blank", server({{"address", " 1.2.3.4"}}), "Invalid server address format"},
      {"three numbers", server({{"address", "1.2.3"}}), "Invalid server address format"},
      {"sign", server({{"address", "+1.2.3.4"}}), "Invalid server address format"},
      {"port 0", server({{"port", 0}}), "ERROR - Invalid port number: 0 for server 5"},
      {"port 70000", server({{"port", 70000}}), "ERROR - Invalid port number: 70000 for server 5"},
      {"port -1", server({{"port", -1}}), "ERROR - Missing or invalid 'port' field for server 5"},
      {"port text", server({{"port", "7801"}}), "Missing or invalid 'port' field"},
      {"not an object", Json::array({5}), "ERROR - Missing or invalid 'id' field"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Lines logged before this case are skipped, and only the lines starting with ERROR are
    // gathered.
    std::size_t before = kavo::testing::log_lines().size();
    kavo::Result<wire::ServerList> list =
        parse_server_list(Json{{"servers", Json::array({c.entry})}}, Json::object());
    // A bad entry does not fail the whole list; it is only left out.
    ASSERT_TRUE(list);
    EXPECT_EQ(list->servers_size(), 0);
    std::vector<std::string> lines = kavo::testing::log_lines();
    std::string errors;
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].starts_with("ERROR")) errors += lines[i];
    if (std::string(c.line).empty())
      EXPECT_EQ(errors, "");
    else
      EXPECT_NE(errors.find(c.line), std::string::npos) << errors;
  }

  // Kept: the id's low 32 bits, "0.0.0.0" (its address left out), and availability only for
  // a non-zero integer.
  kavo::Result<wire::ServerList> kept = parse_server_list(
      Json{{"servers", Json::array({server({{"id", 4294967301ull}, {"available", true}}),
                                    server({{"address", "0.0.0.0"}, {"available", 2}})})}},
      Json::object());
  // 4294967301 is 2^32 + 5, so the kept id is 5. true is not an integer, so the first server is
  // unavailable, while 2 counts as available and is stored as 1.
  ASSERT_EQ(kept->servers_size(), 2);
  EXPECT_EQ(kept->servers(0).id(), 5u);
  EXPECT_EQ(kept->servers(0).available(), 0u);
  EXPECT_TRUE(log_has("INFO - Processing server: id=5, name=\"A\", is_available=false"));
  EXPECT_EQ(kept->servers(1).address(), 0u);
  EXPECT_EQ(kept->servers(1).available(), 1u);
}

TEST(ServerListParse, NoServersArrayAndTooManyServersFail) {
  // A servers key that is an object, missing or null, and a root that is not an object, all give
  // the same error.
  for (const char* text : {R"({"servers":{}})", R"({})", R"([])", R"({"servers":null})"}) {
    SCOPED_TRACE(text);
    kavo::Result<wire::ServerList> list = parse_server_list(Json::parse(text), Json::object());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "No Servers found in JSON");
  }
  GameLimits limits;
  limits.max_servers = 2;
  // set_game_limits changes a shared limit, so the limit is restored at the end for the tests that
  // follow.
  set_game_limits(limits);
  Json three = {{"servers", Json::array()}};
  for (int id = 1; id <= 3; ++id)
    three["servers"].push_back({{"id", id}, {"name", "s"}, {"address", "1.1.1.1"}, {"port", 1}});
  EXPECT_EQ(parse_server_list(three, Json::object()).error(),
            "the server list holds more than 2 servers");
  Json two = three;
  two["servers"].erase(2);
  EXPECT_TRUE(parse_server_list(two, Json::object()));
  // Two servers plus one relay make three, which exceeds the limit of 2.
  EXPECT_FALSE(parse_server_list(two, Json{{"RELAY_SERVERS", Json::parse("[{}]")}}))
      << "relays count too";
  set_game_limits(GameLimits{});
}

TEST(Relays, TakeTheirDefaultsAndAreCheckedLikeServers) {
  kavo::testing::capture_log();
  // Unlike a server, a relay keeps id 0, and a field of the wrong type or a negative port takes
  // its default instead of refusing the relay.
  Json relays = Json::parse(R"([
      {"id": 0, "available": true, "port": "x", "name": 5},
      {"id": 77, "available": 0, "address": "10.1.2.3", "port": 9000, "queue": "busy"},
      {"address": "1.2.3"},
      {"port": 70000},
      {"port": -1, "available": 0.0},
      "not an object"])");
  kavo::Result<wire::ServerList> list =
      parse_server_list(Json{{"servers", Json::array()}}, Json{{"RELAY_SERVERS", relays}});
  ASSERT_TRUE(list);
  // Four of the six entries survive: the ones with address 1.2.3 and port 70000 are dropped with
  // an error line.
  ASSERT_EQ(list->servers_size(), 4);
  const wire::ServerInfo& zero = list->servers(0);
  EXPECT_EQ(zero.id(), 0u);
  EXPECT_EQ(zero.available(), 1u);
  EXPECT_EQ(zero.port(), 7801u);
  EXPECT_EQ(zero.name(), to_utf16le_bytes("Relay Server"));
  const wire::ServerInfo& given = list->servers(1);
  EXPECT_EQ(given.id(), 77u);
  EXPECT_EQ(given.available(), 0u);
  // The dotted address is packed into 32 bits with its first number in the top byte.
  EXPECT_EQ(given.address(), (10u << 24) | (1u << 16) | (2u << 8) | 3u);
  EXPECT_EQ(given.queue(), to_utf16le_bytes("busy"));
  EXPECT_EQ(list->servers(2).port(), 7801u) << "a negative port takes the default";
  EXPECT_EQ(list->servers(2).available(), 1u) << "only the integer 0 means unavailable";
  // The last entry, which is not an object, still yields a relay, with the default id 9999.
  EXPECT_EQ(list->servers(3).id(), 9999u);
  EXPECT_TRUE(log_has("ERROR - Invalid relay server address format: 1.2.3"));
  EXPECT_TRUE(log_has("ERROR - Invalid relay port number: 70000"));
  EXPECT_TRUE(log_has("INFO - Added relay server: Relay Server (10.1.2.3:9000)"));

  // A missing RELAY_SERVERS key gives an empty array, and so does an object value, which is also
  // warned about.
  EXPECT_EQ(get_relay_servers(Json::object()), Json::array());
  EXPECT_EQ(get_relay_servers(Json{{"RELAY_SERVERS", {{"a", 1}}}}), Json::array());
  EXPECT_TRUE(log_has("WARN - RELAY_SERVERS config value is not an array, returning empty list"));
  EXPECT_EQ(get_relay_servers(), Json::array()) << "the shipped settings hold no relays";
}

TEST(Relays, AreReadAfterTheServersAndNotAtAllWithoutThem) {
  kavo::testing::capture_log();
  const Json config = {{"RELAY_SERVERS", {{"a", 1}}}};
  // config holds an invalid RELAY_SERVERS value, so its warning line shows the moment relays are
  // read.
  ASSERT_TRUE(parse_server_list(
      Json::parse(R"({"servers":[{"id":5,"name":"A","address":"10.0.0.1","port":1}]})"), config));
  std::vector<std::string> lines =
      kavo::testing::log_lines_with({"Raw credentials", "Processing server", "RELAY"});
  // The three filtered lines show the order: the credentials first, then each server, then the
  // relay lookup.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("INFO - Raw credentials string: "));
  EXPECT_EQ(lines[1], "INFO - Processing server: id=5, name=\"A\", is_available=false");
  EXPECT_EQ(lines[2], "WARN - RELAY_SERVERS config value is not an array, returning empty list");

  kavo::testing::capture_log();
  // With no servers array, parsing stops before the relays are looked at, so no RELAY_SERVERS line
  // is logged.
  EXPECT_EQ(parse_server_list(Json::parse(R"({"servers":{}})"), config).error(),
            "No Servers found in JSON");
  EXPECT_EQ(kavo::testing::log_count("RELAY_SERVERS"), 0u);
}

TEST(CharacterCounts, ReadInPairsAfterTheBar) {
  struct Case {
    const char* raw;
    std::map<std::uint32_t, std::uint32_t> want;
  };
  // Everything up to the first bar is skipped and the rest is read as key,value pairs. A pair with
  // a non-number, a negative, an empty part or a number past 32 bits is dropped, and a lone
  // trailing number is ignored. A later duplicate key wins, a leading + is accepted, and text from
  // a second bar on is ignored.
  const std::vector<Case> cases = {
      {"3|1,2,5", {{1, 2}}},
      {"3|2801,3,2802,1", {{2801, 3}, {2802, 1}}},
      {"3|+7,+8", {{7, 8}}},
      {"3|1,x,2,3", {{2, 3}}},
      {"3|1,2,1,9", {{1, 9}}},
      {"3|4294967296,1", {}},
      {"3|-1,1,,2", {}},
      {"3", {}},
      {"", {}},
      {"3|", {}},
      {"3|1,2|9,9", {{1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parse_character_counts(c.raw), c.want);
  }
  kavo::testing::capture_log();
  // Besides the raw string, the parsed line reports last server 0, last server id 2800 and the
  // counts in key order.
  parse_credentials_string("3|2801,3,2802,1");
  EXPECT_TRUE(log_has("INFO - Raw credentials string: 3|2801,3,2802,1"));
  EXPECT_TRUE(
      log_has("INFO - Parsed values - Last server: 0, Last server ID: 2800, Character "
              "counts: {2801: 3, 2802: 1}"));
  parse_credentials_string("");
  EXPECT_TRUE(log_has("Character counts: {}"));
}

TEST(ServerListBytes, ProtocDecodesThem) {
  std::string bytes = encode(Json::parse(R"({"servers":[{"id":5,"name":"A",
      "address":"10.0.0.1","port":7801}]})"));
  // protoc --decode_raw reads serialized bytes on stdin and prints field numbers and values
  // without a schema, which checks the encoding independently.
  kavo::Result<kavo::testing::PipedChild> protoc =
      kavo::testing::spawn_piped({"/usr/bin/protoc", "--decode_raw"});
  ASSERT_TRUE(protoc) << protoc.error();
  ASSERT_EQ(::write(protoc->stdin_fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  ::close(protoc->stdin_fd);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(protoc->stdout_fd, buffer, sizeof(buffer))) > 0;)
    text.append(buffer, n);
  ::close(protoc->stdout_fd);
  // waitpid collects protoc's exit status; 0 means it exited normally with code 0 and so accepted
  // the bytes.
  int status = 0;
  ::waitpid(protoc->pid, &status, 0);
  EXPECT_EQ(status, 0);
  // Fixed 32-bit fields print in hex: 0x5 is the id, 0x1e79 is port 7801 and 0xaf0 is
  // last_server_id 2800.
  EXPECT_NE(text.find("1 {"), std::string::npos) << text;
  EXPECT_NE(text.find("1: 0x00000005"), std::string::npos) << text;
  EXPECT_NE(text.find("8: 0x00001e79"), std::string::npos) << text;
  EXPECT_NE(text.find("2: 0x00000af0"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavolib::game
