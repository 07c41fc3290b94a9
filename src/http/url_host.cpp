#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.h"
#include "http/url_internal.h"

namespace kavo::http::url_detail {
namespace {

constexpr char32_t kEnd = 0xFFFFFFFF;  // past the last code point; never a real one

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

bool is_forbidden_host_code_point(char32_t c) {
  return c == 0 ||
         std::u32string_view(U"\t\n\r #/:<>?@[\\]^|").find(c) != std::u32string_view::npos;
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// ---- IPv6 -----------------------------------------------------------------------------------

using Ipv6 = std::array<uint16_t, 8>;

Result<Ipv6> parse_ipv6(std::u32string_view in) {
  auto bad = [] { return fail(std::string(url_error::kInvalidIpv6)); };
  auto at = [&](size_t i) { return i < in.size() ? in[i] : kEnd; };
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEnd) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && text::hex_digit_value(at(p)) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(text::hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces ("::ffff:1.2.3.4").
      if (length == 0 || piece > 6) return bad();
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEnd) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return bad();
          ++p;
        }
        if (!is_ascii_digit(at(p))) return bad();
        std::optional<unsigned> ipv4_piece;
        while (is_ascii_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return bad();  // no leading zeros
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEnd) return bad();
    } else if (at(p) != kEnd) {
      return bad();
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 -----------------------------------------------------------------------------------

// Values beyond 32 bits only need to compare as too large, so they stop growing here.
constexpr uint64_t kTooLarge = uint64_t{1} << 40;

// One dotted part: decimal, octal with a leading "0", or hexadecimal with "0x".
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    int digit = text::hex_digit_value(static_cast<unsigned char>(c));
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(value * radix + static_cast<unsigned>(digit), kTooLarge);
  }
  return value;
}

// A domain whose last label is a number is meant as an IPv4 address, and must be a valid one.
bool ends_in_a_number(std::string_view s) {
  std::vector<std::string_view> parts = split_on_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view s) {
  auto bad = [] { return fail(std::string(url_error::kInvalidIpv4)); };
  std::vector<std::string_view> parts = split_on_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return bad();
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> n = parse_ipv4_number(part);
    if (!n) return bad();
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return bad();
  // The last number fills the bytes the earlier ones left ("1.65536" is 1.1.0.0).
  if (numbers.back() >= uint64_t{1} << (8 * (5 - numbers.size()))) return bad();
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// ---- domains --------------------------------------------------------------------------------

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        text::hex_digit_value(static_cast<unsigned char>(s[i + 1])) >= 0 &&
        text::hex_digit_value(static_cast<unsigned char>(s[i + 2])) >= 0) {
      out += static_cast<char>(text::hex_digit_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                               text::hex_digit_value(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the URL standard asks: non-transitional, CheckBidi and CheckJoiners on,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off (their errors are ignored below).
// ICU rather than libidn2: libidn2 adds the IDNA2008 rules on top (it refuses symbols such as
// U+2603 and hyphens at the ends of a label) and limits lengths, which browsers do not.
// ICU refuses a label of more than about 1000 code points instead of spending quadratic time on
// its Punycode; no real host comes near that. The instance is immutable and shared by all
// threads.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? idna : nullptr);
  }();
  return instance.get();
}

// The checks that UTS #46 makes only for CheckHyphens and VerifyDnsLength.
constexpr uint32_t kNotCheckedErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 4)
    return fail(std::string(url_error::kInvalidIdna));
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kNotCheckedErrors) != 0)
      return fail(std::string(url_error::kInvalidIdna));
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return fail(std::string(url_error::kInvalidIdna));
}

// Domain to ASCII. Plain ASCII names without Punycode labels only need lower-casing, which is
// what UTS #46 would do to them; everything else goes through UTS #46.
Result<std::string> domain_to_ascii(std::string_view domain) {
  bool plain = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) plain = false;
  if (plain) {
    for (std::string_view label : split_on_dots(domain))
      if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
          label[2] == '-' && label[3] == '-')
        plain = false;
  }
  std::string ascii;
  if (plain) {
    ascii.assign(domain);
    for (char& c : ascii)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    Result<std::string> mapped = uts46_to_ascii(domain);
    if (!mapped) return mapped;
    ascii = std::move(*mapped);
  }
  if (ascii.empty()) return fail(std::string(url_error::kInvalidIdna));
  for (char c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(std::string(url_error::kInvalidIdna));
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail(std::string(url_error::kInvalidDomainCharacter));
  }
  return ascii;
}

Result<std::string> parse_opaque_host(std::u32string_view in) {
  std::string out;
  for (char32_t c : in) {
    if (is_forbidden_host_code_point(c))
      return fail(std::string(url_error::kInvalidDomainCharacter));
    append_percent_encoded(out, c, EncodeSet::C0Control);
  }
  return out;
}

}  // namespace

Result<Host> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(std::string(url_error::kInvalidIpv6));
    Result<Ipv6> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(address.error());
    return Host{HostKind::IPv6, serialize_ipv6(*address)};
  }
  if (is_opaque) {
    Result<std::string> opaque = parse_opaque_host(input);
    if (!opaque) return fail(opaque.error());
    return Host{opaque->empty() ? HostKind::Empty : HostKind::Opaque, std::move(*opaque)};
  }
  if (input.empty()) return fail(std::string(url_error::kEmptyHost));

  Result<std::string> ascii =
      domain_to_ascii(text::utf8_lossy(percent_decode(text::encode_utf8(input))));
  if (!ascii) return fail(ascii.error());
  if (ends_in_a_number(*ascii)) {
    Result<uint32_t> ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return fail(ipv4.error());
    return Host{HostKind::IPv4, serialize_ipv4(*ipv4)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

}  // namespace kavo::http::url_detail
