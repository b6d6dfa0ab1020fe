/*
 * Turns address text, prefix text or an integer into canonical address text, with an empty string
 * as the result for unusable input.
 */
#include "kea/address.h"

#include <fmt/format.h>

#include "base/netaddr.h"

namespace marrowgate::kea {

std::string NormalizeIP(std::string_view text) {
  if (auto addr = ParseAddr(text)) return addr->ToString();
  if (auto prefix = ParsePrefix(text)) return prefix->addr().ToString();
  return "";
}

std::string ExtractIP(std::string_view text) {
  if (auto prefix = ParsePrefix(text)) return prefix->addr().ToString();
  if (auto addr = ParseAddr(text)) return addr->ToString();
  return "";
}

std::string IntToIPv4(int64_t n) {
  // The cast wraps negatives to huge values, -1 to 2^64 - 1, so one comparison rejects both ends.
  const auto u = static_cast<uint64_t>(n);
  if (u > 0xFFFFFFFFu) return "";
  return fmt::format("{}.{}.{}.{}", (u >> 24) & 0xFF, (u >> 16) & 0xFF, (u >> 8) & 0xFF, u & 0xFF);
}

}  // namespace marrowgate::kea
