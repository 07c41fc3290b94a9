#pragma once

// Registration of a new website account. Its address is the built-in setting
// REGISTER_ACTION_URL, which the shipped settings do not hold: as shipped, registration fails
// with the missing-setting text and sends nothing (the page opens the website's own
// registration page instead).

#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::accounts {

inline constexpr std::string_view kMissingRegistrationFields = "All fields must be provided";

// Blocks for its request: run it on the blocking pool. Answers the website's body text.
Result<std::string> register_new_account(std::string_view login, std::string_view email,
                                         std::string_view password);

// The e-mail rule on the white-space-trimmed address: one "@" with something before it, and a
// domain with a "." that neither begins nor ends with "." and has no empty label.
bool email_acceptable(std::string_view email);

// True when splitting `text` at every "." gives at least one empty part.
bool has_empty_domain_label(std::string_view text);

}  // namespace kavo::accounts
