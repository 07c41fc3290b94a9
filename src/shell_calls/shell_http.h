#pragma once

// HTTP requests of the page through the shell (`__KAVO__.http.fetch`), limited to the
// shell's HTTP allow-list (http_allow_list.h) and to the bounds of ShellLimits. They go through
// the launcher's HTTP client: our URL parser, TLS with full checks, and every redirect hop
// checked against the same allow-list. No cookies and no credentials of the launcher's own
// travel with them.

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "shell_calls/shell_limits.h"

namespace kavo::shell_calls {

inline constexpr std::string_view kHttpFetch = "http.fetch";

// Arguments {"url", "method" ("GET", the default, or "POST"), "headers" (an object of texts),
// "body" (a text, POST only)}. Answers {"status", "headers" (lower-case names; repeated ones
// joined by ", "), "body" (decoded by the answer's character set)} for any status. Blocks: run
// it on the blocking pool.
Result<Json> shell_http_fetch(const Json& args, const ShellLimits& limits = {});

}  // namespace kavo::shell_calls
