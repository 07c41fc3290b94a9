#include "pages/content_policy.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "core/log.h"
#include "core/log_targets.h"
#include "kavo/service_profile.h"

namespace kavo::pages {
namespace {

constexpr std::string_view kLogTarget = log::targets::kPages;
constexpr int kNonceBytes = 16;

}  // namespace

std::string new_nonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  if (RAND_bytes(bytes.data(), kNonceBytes) != 1) {
    // A guessable nonce would let injected markup run as our own script, and serving the page
    // without one would turn 'unsafe-inline' back on; neither is acceptable, and a CSPRNG that
    // fails is not something the launcher can recover from.
    log::error(kLogTarget, "Failed to generate a nonce");
    std::abort();
  }
  std::array<unsigned char, 4 * ((kNonceBytes + 2) / 3) + 1> text{};
  int length = EVP_EncodeBlock(text.data(), bytes.data(), kNonceBytes);
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

std::string content_security_policy(std::string_view nonce) {
  using namespace kavo::profile;
  // The public script and font hosts stay in the policy's shape; the page itself loads the
  // embedded copies under /vendor/ from 'self'.
  return fmt::format(
      "default-src 'self'; "
      "script-src 'self' 'unsafe-inline' https://{cdn} 'nonce-{nonce}'; "
      "style-src 'self' 'unsafe-inline' https://{cdn} https://{font_css} 'nonce-{nonce}'; "
      "font-src 'self' https://{font_files} https://{cdn}; "
      "img-src 'self' data: https:; "
      "connect-src 'self' https://*.{web_domain} https://*.{game_site_domain} "
      "https://*.{maker_domain} https://{web_host} https://{support_host} "
      "https://{game_site_domain} https://{download_host}",
      fmt::arg("cdn", kCdnHost), fmt::arg("font_css", kFontCssHost),
      fmt::arg("font_files", kFontFileHost), fmt::arg("nonce", nonce),
      fmt::arg("web_domain", kWebDomain), fmt::arg("game_site_domain", kGameSiteDomain),
      fmt::arg("maker_domain", kMakerDomain), fmt::arg("web_host", kWebHost),
      fmt::arg("support_host", kSupportHost), fmt::arg("download_host", kDownloadHost));
}

std::string apply_nonce(std::string_view html, std::string_view nonce) {
  std::string out;
  out.reserve(html.size());
  std::size_t at = 0;
  while (true) {
    std::size_t found = html.find(kNoncePlaceholder, at);
    out.append(html.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    out.append(nonce);
    at = found + kNoncePlaceholder.size();
  }
}

}  // namespace kavo::pages
