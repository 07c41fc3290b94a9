/*
 * Turns the manifest text into a Manifest in a fixed order: the UTF-8 check, the JSON parse, the
 * release members, then this platform's entry. Each member is read through text_member, so every
 * failure text names the member and where it sits. The package address must pass validate_url
 * before the manifest is returned.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "http/trusted_host.h"

namespace kavo::update {
namespace {

// A required member fails when it is absent or is not a string, and a null is not a string. An
// optional member reads as an empty string when it is absent or null, but it still fails when
// present with another kind: {"notes": null} gives "", while {"notes": 5} fails.
Result<std::string> text_member(const Json& object, std::string_view where, std::string_view key,
                                bool required) {
  auto it = object.find(key);
  if (it == object.end() || (!required && it->is_null())) {
    if (required) return fail(fmt::format("{} has no \"{}\"", where, key));
    return std::string();
  }
  if (!it->is_string()) return fail(fmt::format("\"{}\" in {} is not a text", key, where));
  return it->get<std::string>();
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  if (auto bad = text::utf8_error(text)) return fail("the manifest is not UTF-8: " + *bad);
  Result<Json> parsed = parse_json(text);
  if (!parsed) return fail("the manifest is not valid JSON: " + parsed.error());
  const Json& document = *parsed;
  if (!document.is_object()) return fail("the manifest is not a JSON object");

  Manifest manifest;
  auto version = text_member(document, "the manifest", "version", true);
  if (!version) return fail(version.error());
  auto notes = text_member(document, "the manifest", "notes", false);
  if (!notes) return fail(notes.error());
  auto date = text_member(document, "the manifest", "pub_date", false);
  if (!date) return fail(date.error());
  manifest.release = Release{std::move(*version), std::move(*notes), std::move(*date)};

  auto platforms = document.find("platforms");
  if (platforms == document.end()) return fail("the manifest has no \"platforms\"");
  if (!platforms->is_object()) return fail("\"platforms\" in the manifest is not an object");
  auto entry = platforms->find(kPlatformKey);
  // A platforms object without this build's key is not an error. The manifest comes back with no
  // package, and check_for_update decides whether that matters.
  if (entry == platforms->end()) return manifest;
  const std::string where = fmt::format("the manifest's \"{}\" entry", kPlatformKey);
  if (!entry->is_object()) return fail(where + " is not an object");

  auto url = text_member(*entry, where, "url", true);
  if (!url) return fail(url.error());
  auto signature = text_member(*entry, where, "signature", true);
  if (!signature) return fail(signature.error());
  // The package is fetched under the same trust rule as any launcher download.
  if (auto trusted = http::validate_url(*url); !trusted)
    return fail("the manifest's package address is refused: " + trusted.error());
  manifest.package = Package{std::move(*url), std::move(*signature)};
  return manifest;
}

}  // namespace kavo::update
