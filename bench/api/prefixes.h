#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "index/index.h"
#include "registry/registry.h"

namespace marrowgate::api::bench {

// Records `count` prefixes the way the listener would: /32 subscriber routes
// under 100.64.0.0/10 and a /24 per 256 of them, ten routes per interface.
inline void RecordPrefixes(registry::Registry& registry, index::Index& index, int count) {
  for (int i = 0; i < count; ++i) {
    const uint32_t host = (100u << 24 | 64u << 16) + static_cast<uint32_t>(i);
    std::string dst =
        i % 256 == 0 ? fmt::format("{}.{}.{}.0/24", host >> 24, host >> 16 & 255, host >> 8 & 255)
                     : fmt::format("{}.{}.{}.{}/32", host >> 24, host >> 16 & 255, host >> 8 & 255,
                                   host & 255);
    const int64_t vlan = 100 + i / 10;
    const std::string iface = fmt::format("custs.{}", vlan);
    registry.AddRouteObserved(iface, vlan, std::nullopt, dst, "unicast", {});
    (void)index.AddIP(iface, dst);
  }
}

// An address with a recorded /32 once 334 prefixes or more are recorded.
inline constexpr const char* kLookupTarget = "/api/v1/lookup/ip/100.64.1.77";

}  // namespace marrowgate::api::bench
