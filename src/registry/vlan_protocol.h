#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/interned_text.h"

namespace marrowgate::registry {

// The tag protocols a subscriber VLAN can use. Records name a protocol by
// text and leave 802.1Q out, so files and answers without 802.1ad look as
// they always did.
enum class TagProtocol { k8021Q, k8021ad };

inline constexpr std::string_view kTagProtocol8021Q = "802.1Q";
inline constexpr std::string_view kTagProtocol8021ad = "802.1ad";

std::string_view TagProtocolText(TagProtocol p);

// The recorded member for `p`: absent for 802.1Q.
std::optional<InternedText> TagProtocolMember(TagProtocol p);

// The protocol a recorded member names: absent means 802.1Q. Texts are
// compared exactly; any other fails with `unknown VLAN protocol "<text>"`.
Result<TagProtocol> ParseTagProtocolMember(const std::optional<InternedText>& member);

}  // namespace marrowgate::registry
