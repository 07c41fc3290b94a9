/*
 * Writes, reads and checks the build label carried in a signature's trusted comment.
 * parse_build_label splits the comment at single blanks into exactly three fields and checks each
 * against the form that build_label_text writes. check_build_label then compares a parsed label
 * with what the install expects: the platform first, then the listed version, then that the
 * version is newer than the running one.
 */
#include "update/build_label.h"

#include <fmt/format.h>

#include <algorithm>

#include "update/version.h"

namespace kavo::update {
namespace {

constexpr std::string_view kVersionField = "version=";
constexpr std::string_view kPlatformField = "platform=";

// Only lower-case ASCII letters, digits, '-' and '_' are allowed, and an empty key is refused;
// "linux-x86_64" passes and "Linux" fails.
bool is_platform_key(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The next field up to a blank (or the end); the rest after that blank.
std::string_view take_field(std::string_view& rest) {
  size_t blank = rest.find(' ');
  std::string_view field = rest.substr(0, blank);
  // With no blank left, rest becomes empty: "a b" gives "a", then "b", and a third call gives an
  // empty field.
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return field;
}

}  // namespace

std::string build_label_text(const BuildLabel& label) {
  return fmt::format("{} {}{} {}{}", kBuildLabelWord, kVersionField, label.version, kPlatformField,
                     label.platform);
}

Result<BuildLabel> parse_build_label(std::string_view trusted_comment) {
  auto unlabelled = [] {
    return fail(fmt::format(
        "the signature's trusted comment does not name a launcher build (expected \"{}\")",
        build_label_text({"<version>", "<platform>"})));
  };
  std::string_view rest = trusted_comment;
  std::string_view word = take_field(rest);
  std::string_view version = take_field(rest);
  std::string_view platform = take_field(rest);
  // Two blanks in a row give an empty field, which fails its prefix test. A single trailing blank
  // still leaves rest empty after the third field, so ends_with catches it.
  if (word != kBuildLabelWord || !version.starts_with(kVersionField) ||
      !platform.starts_with(kPlatformField) || !rest.empty() || trusted_comment.ends_with(' '))
    return unlabelled();
  version.remove_prefix(kVersionField.size());
  platform.remove_prefix(kPlatformField.size());
  if (!parse_version(version) || !is_platform_key(platform)) return unlabelled();
  return BuildLabel{std::string(version), std::string(platform)};
}

Status check_build_label(const BuildLabel& label, const BuildExpectation& expected) {
  if (label.platform != expected.platform)
    return fail(
        fmt::format("the build was signed for {}, not for {}", label.platform, expected.platform));
  if (expected.listed && label.version != *expected.listed)
    return fail(fmt::format("the build was signed as version {}, but the manifest lists {}",
                            label.version, *expected.listed));
  auto signed_as = parse_version(label.version);
  if (!signed_as) return fail(std::move(signed_as.error()));
  auto running = parse_version(expected.running);
  if (!running) return fail("the running version is unusable: " + running.error());
  // Equal versions fail too, so a build signed as the running version is refused.
  if (*signed_as <= *running)
    return fail(fmt::format(
        "the build was signed as version {}, which is not newer than the running version {}",
        label.version, expected.running));
  return {};
}

}  // namespace kavo::update
