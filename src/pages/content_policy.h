#pragma once

// The content-security policy of the pages, with a fresh nonce on every load.
//
// For page authors: every <script> and <style> element of an HTML page carries
// nonce="{{CSP_NONCE}}"; the shell replaces each occurrence with the load's nonce before serving
// the page. Because a nonce is present, 'unsafe-inline' is ignored by the web view: inline event
// handlers, style="..." attributes and javascript: addresses do not run, and an element without
// the nonce is blocked. Scripts and styles from the page's own origin ("/vendor/...", "/app.js")
// need no nonce.

#include <string>
#include <string_view>

namespace kavo::pages {

inline constexpr std::string_view kNoncePlaceholder = "{{CSP_NONCE}}";

// A fresh nonce from the system's CSPRNG: 16 random bytes in base64 (24 characters).
std::string new_nonce();

// The policy text, directives in their fixed order joined by "; ", with 'nonce-<nonce>' added
// to script-src and style-src. `nonce` comes from new_nonce().
std::string content_security_policy(std::string_view nonce);

// The HTML with every nonce placeholder replaced by `nonce`.
std::string apply_nonce(std::string_view html, std::string_view nonce);

}  // namespace kavo::pages
