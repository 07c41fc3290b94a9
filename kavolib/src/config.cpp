/*
 * Builds the launcher's built-in settings as JSON text of endpoint URLs, each a fixed path on a
 * host from the service profile, and keeps that text for the life of the process. builtin_config
 * parses the text once and ends the process if it is not a JSON object; in test builds it also
 * overlays keys added beforehand. get_config_value reads one string member from that parsed
 * object.
 */
#include "kavolib/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "kavo/service_profile.h"

namespace kavolib::config {
namespace {

// The members in their fixed order; the host names come from the service profile.
std::string make_builtin_text() {
  const std::string game = fmt::format("https://{}", kavo::profile::kGameSite);
  const std::string web = fmt::format("https://{}", kavo::profile::kWebHost);
  const std::string files = fmt::format("https://{}", kavo::profile::kDownloadHost);
  kavo::Json text = kavo::Json::object();
  text["COOKIE_DOMAIN"] = game + "/";
  text["LOGIN_ACTION_URL"] = game + "/login";
  text["GET_ONE_TIME_PASS_URL"] = game + "/rest/v1/launcherApi/GetOneTimePass";
  text["GET_CHARACTER_COUNT_URL"] = game + "/rest/v1/launcherApi/GetCharacterCount";
  text["GET_ACCOUNT_PERMISSION_URL"] = game + "/rest/v1/launcherApi/GetAccountPermission";
  text["GET_USER_NO_URL"] = game + "/launcher";
  text["GET_USER_NAME_URL"] = game + "/";
  text["HASH_FILE_URL"] = web + "/gameserver/hash-file.json";
  text["FILE_SERVER_URL"] = files + "/KAVO";  // no trailing slash: users append "/" + path
  text["SERVER_LIST_URL"] = web + "/gameserver/serverlist.json?lang=ger&sort=3";
  return text.dump(2);
}

const std::string& builtin_text() {
  // Built on the first call and shared afterwards, so the namespace-scope view below is set up
  // correctly whatever order static initializers run in.
  static const std::string text = make_builtin_text();
  return text;
}

}  // namespace

// Views the function-local static string, which stays alive until the process exits.
const std::string_view BUILTIN_CONFIG_JSON = builtin_text();

kavo::Json parse_builtin_config(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value instead of throwing.
  kavo::Json parsed = kavo::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // A build whose settings text does not parse is defective; nothing can work without it.
    std::fputs("Failed to parse config\n", stderr);
    std::exit(EXIT_FAILURE);
  }
  return parsed;
}

#ifdef KAVO_TESTING
namespace {
kavo::Json& testing_members() {
  static kavo::Json members = kavo::Json::object();
  return members;
}
}  // namespace

void add_builtin_setting_for_testing(std::string key, std::string value) {
  testing_members()[std::move(key)] = std::move(value);
}
#endif

const kavo::Json& builtin_config() {
  // The test overlay is read only on this first call, so settings added later are not seen; a test
  // key with a built-in name replaces that value.
  static const kavo::Json parsed = [] {
    kavo::Json settings = parse_builtin_config(builtin_text());
#ifdef KAVO_TESTING
    for (const auto& [key, value] : testing_members().items()) settings[key] = value;
#endif
    return settings;
  }();
  return parsed;
}

kavo::Result<std::string> lookup_config_value(const kavo::Json& table, std::string_view key) {
  auto it = table.find(key);
  // A key whose value is a number, null or object fails the same way as a missing key.
  if (it == table.end() || !it->is_string())
    return kavo::fail(fmt::format("{} must be set in config.json", key));
  return it->get<std::string>();
}

kavo::Result<std::string> get_config_value(std::string_view key) {
  return lookup_config_value(builtin_config(), key);
}

}  // namespace kavolib::config
