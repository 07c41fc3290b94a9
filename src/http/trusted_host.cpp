#include "http/trusted_host.h"

#include <fmt/format.h>

#include <string>

#include "core/text.h"
#include "http/url.h"

namespace kavo::http {
namespace {

std::string allowed_domains_list() {
  std::string list = "[";
  for (size_t i = 0; i < ALLOWED_DOMAINS.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("\"{}\"", ALLOWED_DOMAINS[i]);
  }
  return list + "]";
}

bool is_allowed_host(std::string_view host) {
  for (std::string_view domain : ALLOWED_DOMAINS)
    if (host == domain || is_under_domain(host, domain)) return true;
  return false;
}

}  // namespace

bool is_under_domain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

Status validate_url(std::string_view given) {
  // Error texts travel on as JSON, so bytes that are not UTF-8 are shown as U+FFFD.
  const std::string url = text::utf8_lossy(given);
  Result<Url> parsed = parse_url(given);
  if (!parsed) return fail(fmt::format("Invalid URL '{}': {}", url, parsed.error()));
  if (parsed->scheme != "https")
    return fail(fmt::format("URL must use HTTPS, got: {}://", parsed->scheme));
  if (parsed->host_kind == HostKind::None || parsed->host_kind == HostKind::Empty)
    return fail(fmt::format("URL has no host: {}", url));
  // An address never names one of our hosts, whatever text it is written in.
  bool is_address = parsed->host_kind == HostKind::IPv4 || parsed->host_kind == HostKind::IPv6;
  if (!is_address && is_allowed_host(text::to_lower(parsed->host))) return {};
  return fail(fmt::format("URL '{}' is from untrusted domain '{}'. Allowed domains: {}", url,
                          parsed->host, allowed_domains_list()));
}

}  // namespace kavo::http
