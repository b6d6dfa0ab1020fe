#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace marrowgate::kea {

// Canonical text of an address, or of the address part of a prefix (host
// bits kept as written); empty when the text is neither.
std::string NormalizeIP(std::string_view text);

// As NormalizeIP but trying the prefix form first; used on route
// destinations.
std::string ExtractIP(std::string_view text);

// Dotted text of Kea's integer form of an IPv4 address; empty when the
// number, read as unsigned, does not fit in 32 bits (every negative one too).
std::string IntToIPv4(int64_t n);

}  // namespace marrowgate::kea
