/*
 * Takes interface names apart at the dots and tests them against filters. ParseInterfaceName sends
 * the second and third pieces through ParseDecimal and wraps its failures with the full name,
 * while the parent and base helpers cut the text without checking that the tags are numbers.
 * Nothing here keeps state.
 */
#include "kernel/iface.h"

#include <charconv>

#include "base/quote.h"
#include "base/wildcard.h"

namespace marrowgate::kernel {
namespace {

// Empty pieces are kept: "a..5" gives "a", "" and "5", and an empty name gives one empty piece.
// The views point into the caller's text and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A decimal integer with an optional sign; leading zeros allowed.
Result<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Failf("parsing {}: invalid syntax", GoQuote(s));
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars takes no sign for an unsigned type, so "+-5" stops at the minus and fails here.
  if (ptr != digits.data() + digits.size() && ec != std::errc::result_out_of_range) {
    return Failf("parsing {}: invalid syntax", GoQuote(s));
  }
  if (ec == std::errc::result_out_of_range) {
    // Still reject stray characters before reporting the range.
    for (char c : digits) {
      if (c < '0' || c > '9') return Failf("parsing {}: invalid syntax", GoQuote(s));
    }
    return Failf("parsing {}: value out of range", GoQuote(s));
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further: 9223372036854775808 passes here, and 0 - magnitude
    // then wraps to INT64_MIN.
    if (magnitude > kMaxPositive + 1) return Failf("parsing {}: value out of range", GoQuote(s));
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return Failf("parsing {}: value out of range", GoQuote(s));
  return static_cast<int64_t>(magnitude);
}

}  // namespace

Result<InterfaceInfo> ParseInterfaceName(std::string_view name) {
  auto pieces = SplitDots(name);
  if (pieces.size() < 2) return Failf("interface name {} has no VLAN component", GoQuote(name));
  InterfaceInfo info{.Name = std::string(name)};
  auto outer = ParseDecimal(pieces[1]);
  if (!outer) return Wrap(fmt::format("invalid outer VLAN in {}", GoQuote(name)), outer.error());
  info.OuterVLAN = *outer;
  if (pieces.size() >= 3) {
    auto inner = ParseDecimal(pieces[2]);
    if (!inner) return Wrap(fmt::format("invalid inner VLAN in {}", GoQuote(name)), inner.error());
    info.InnerVLAN = *inner;
  }
  return info;
}

std::string ParentInterfaceName(std::string_view name) {
  auto pieces = SplitDots(name);
  if (pieces.size() < 3) return "";
  return std::string(pieces[0]) + "." + std::string(pieces[1]);
}

std::string BaseInterfaceName(std::string_view name) {
  // Without a dot find returns npos, and substr then yields the whole name.
  return std::string(name.substr(0, name.find('.')));
}

bool MatchesFilter(std::string_view name, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    auto matched = WildcardMatch(pattern, name);
    if (matched && *matched) return true;
  }
  return false;
}

}  // namespace marrowgate::kernel
