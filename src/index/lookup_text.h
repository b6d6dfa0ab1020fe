#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/prefix_table.h"
#include "index/result_text.h"

namespace marrowgate::index {

// Canonical CIDR text of a prefix given as its key, the same text that
// IpPrefix::ToString gives ("10.0.0.0/24", "2001:db8::/56",
// "::ffff:10.0.0.0/104"), without going through fmt on the lookup path.
// The Put forms write it at `out` and return its end; they need
// kPrefixTextRoom bytes there, as they store a few scratch bytes past the end.
inline constexpr size_t kPrefixTextRoom = 48;
char* PutPrefixText4(char* out, uint32_t key, int len);
char* PutPrefixText6(char* out, Uint128 key, int len);
LookupText PrefixText4(uint32_t key, int len);
LookupText PrefixText6(Uint128 key, int len);

// The common case of address parsing without building an IpAddr: a dotted
// quad exactly as ParseAddr accepts it (four decimal fields of 0-255, no
// leading zeros), as a key. Anything else gives nullopt and goes to ParseAddr.
// Inline over a packed result: an optional<uint32_t> returned from an
// out-of-line function is assembled on the stack from two narrow stores and
// read back with one wide load, which defeats store forwarding (about 10 ns
// per lookup).
uint64_t ParseDottedQuadPacked(std::string_view text);  // key | 1 << 32, or 0
inline std::optional<uint32_t> ParseDottedQuad(std::string_view text) {
  const uint64_t packed = ParseDottedQuadPacked(text);
  if (packed == 0) return std::nullopt;
  return static_cast<uint32_t>(packed);
}

// Likewise for IPv6 text of hex groups and at most one "::", as ParseAddr
// reads it; text with an embedded IPv4 address or a zone gives nullopt.
std::optional<Uint128> ParsePlainIPv6(std::string_view text);

}  // namespace marrowgate::index
