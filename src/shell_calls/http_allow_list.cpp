#include "shell_calls/http_allow_list.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "core/text.h"
#include "http/trusted_host.h"
#include "http/url.h"
#include "kavo/service_profile.h"

namespace kavo::shell_calls {
namespace {

// Patterns "*.<domain>": any host under the domain, not the domain itself.
constexpr std::array<std::string_view, 3> kSubdomainsOf = {
    profile::kWebDomain, profile::kGameSiteDomain, profile::kMakerDomain};
// Patterns naming one host.
constexpr std::array<std::string_view, 2> kHosts = {profile::kWebHost, profile::kDownloadHost};

bool host_allowed(std::string_view host) {
  for (std::string_view exact : kHosts)
    if (host == exact) return true;
  // The "*" of a pattern stands for at least one character: ".<domain>" is not under it.
  for (std::string_view domain : kSubdomainsOf)
    if (host.size() > domain.size() + 1 && http::is_under_domain(host, domain)) return true;
  return false;
}

}  // namespace

Status shell_http_allows(std::string_view given) {
  const std::string url = text::utf8_lossy(given);
  auto parsed = http::parse_url(given);
  if (!parsed) return fail(fmt::format("Invalid URL '{}': {}", url, parsed.error()));
  auto refused = [&](std::string_view reason) {
    return fail(fmt::format("URL '{}' is not on the shell's HTTP allow-list: {}", url, reason));
  };
  if (parsed->scheme != "https") return refused("only https addresses are allowed");
  if (!parsed->username.empty() || !parsed->password.empty())
    return refused("user information is not allowed");
  if (parsed->port) return refused("only the default port is allowed");
  // The parser gives a domain in lower-case ASCII (punycode), so one comparison serves.
  if (parsed->host_kind != http::HostKind::Domain || !host_allowed(parsed->host))
    return refused(fmt::format("host '{}' is not allowed", parsed->host));
  if (!parsed->path.starts_with('/')) return refused("the path must start with '/'");
  return {};
}

}  // namespace kavo::shell_calls
