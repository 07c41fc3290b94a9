#pragma once

// The built-in service settings: the addresses of the service's endpoints, compiled into the
// program and parsed once on first use. Not configurable by the user.

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace kavolib::config {

// The compiled-in JSON text (10 members, hosts from the service profile).
extern const std::string_view BUILTIN_CONFIG_JSON;

// The parsed settings, members in text order. Parsed on first use; a text that cannot be
// parsed ends the process with "Failed to parse config".
const kavo::Json& builtin_config();

// The text value of `key` (exact, case-sensitive); "{key} must be set in config.json" when it
// is missing or not a text.
kavo::Result<std::string> get_config_value(std::string_view key);

// Parses `text` as the built-in settings are parsed; an unparsable text ends the process.
kavo::Json parse_builtin_config(std::string_view text);

#ifdef KAVO_TESTING
// Test builds only: the built-in settings of this process also hold `key` with `value`, as in a
// build whose settings text named it (REGISTER_ACTION_URL, say). Call it before the first use.
void add_builtin_setting_for_testing(std::string key, std::string value);
#endif

// The lookup of get_config_value in a given table.
kavo::Result<std::string> lookup_config_value(const kavo::Json& table, std::string_view key);

}  // namespace kavolib::config
