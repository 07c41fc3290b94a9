/*
 * Checks the built-in configuration table and its ten keys, listed with their values in a fixed
 * order. It also checks that get_config_value and lookup_config_value refuse keys that are missing
 * or hold no text, with a "must be set in config.json" message. Further cases check that
 * concurrent first use yields one shared object and that a text which cannot be parsed ends the
 * process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kavolib/config.h"

namespace kavolib::config {
namespace {

TEST(BuiltinConfig, HoldsTheTenAddressesInOrder) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"COOKIE_DOMAIN", "https://www.quellmoor.example/"},
      {"LOGIN_ACTION_URL", "https://www.quellmoor.example/login"},
      {"GET_ONE_TIME_PASS_URL", "https://www.quellmoor.example/rest/v1/launcherApi/GetOneTimePass"},
      {"GET_CHARACTER_COUNT_URL",
       "https://www.quellmoor.example/rest/v1/launcherApi/GetCharacterCount"},
      {"GET_ACCOUNT_PERMISSION_URL",
       "https://www.quellmoor.example/rest/v1/launcherApi/GetAccountPermission"},
      {"GET_USER_NO_URL", "https://www.quellmoor.example/launcher"},
      {"GET_USER_NAME_URL", "https://www.quellmoor.example/"},
      {"HASH_FILE_URL", "https://launcher.kavo.example/gameserver/hash-file.json"},
      {"FILE_SERVER_URL", "https://dl.brightfold.example/KAVO"},
      {"SERVER_LIST_URL",
       "https://launcher.kavo.example/gameserver/serverlist.json?lang=ger&sort=3"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  // Collecting the items into a vector of pairs makes the comparison check order as well as
  // content.
  for (const auto& [key, value] : builtin_config().items()) got.emplace_back(key, value);
  EXPECT_EQ(got, want);
  for (const auto& [key, value] : want) EXPECT_EQ(get_config_value(key), value);
}

TEST(BuiltinConfig, MissingKeysMustBeSet) {
  // Lookup is by exact key, so the lowercase hash_file_url is missing although HASH_FILE_URL is
  // present. The empty key gets the same text with nothing before " must be set".
  for (const char* key : {"REGISTER_ACTION_URL", "RELAY_SERVERS", "hash_file_url", ""}) {
    SCOPED_TRACE(key);
    auto value = get_config_value(key);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), std::string(key) + " must be set in config.json");
    EXPECT_EQ(get_config_value(key).error(), value.error()) << "failures are not cached";
  }
}

TEST(BuiltinConfig, AValueThatIsNotATextMustBeSet) {
  kavo::Json table = parse_builtin_config(R"({"NUMBER": 5, "LIST": [], "TEXT": "x"})");
  EXPECT_EQ(lookup_config_value(table, "TEXT"), "x");
  EXPECT_EQ(lookup_config_value(table, "NUMBER").error(), "NUMBER must be set in config.json");
  EXPECT_EQ(lookup_config_value(table, "LIST").error(), "LIST must be set in config.json");
}

TEST(BuiltinConfig, FirstUseFromManyThreadsSeesOneObject) {
  std::vector<const kavo::Json*> seen(8);
  {
    // The jthreads join when this block ends, so every slot is written before the pointers are
    // compared.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = &builtin_config(); });
  }
  for (const kavo::Json* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(BuiltinConfigDeathTest, AnUnparsableTextEndsTheProcess) {
  // EXPECT_EXIT runs the call in a child process and expects it to exit with EXIT_FAILURE, with
  // stderr matching "Failed to parse config".
  EXPECT_EXIT(parse_builtin_config("{not json"), ::testing::ExitedWithCode(EXIT_FAILURE),
              "Failed to parse config");
}

}  // namespace
}  // namespace kavolib::config
