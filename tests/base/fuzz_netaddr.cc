// Address, prefix and MAC text from outside (configuration, state file, API
// paths, lease payloads). What parses must print back to text that parses to
// the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/netaddr.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marrowgate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto addr = ParseAddr(text)) {
    Require(addr->IsValid());
    auto again = ParseAddr(addr->ToString());
    Require(again.has_value() && *again == *addr);
    Require(IpBytesString(addr->bytes()).empty() == false);
    Require(AddrFromBytes(addr->bytes()).WithoutZone() == addr->WithoutZone());
  }
  if (auto prefix = ParsePrefix(text)) {
    Require(prefix->IsValid());
    auto again = ParsePrefix(prefix->ToString());
    Require(again.has_value() && *again == *prefix);
    Require(prefix->Contains(prefix->Masked().addr()));
  }
  if (auto mac = ParseMAC(text)) {
    auto again = ParseMAC(FormatMAC(*mac));
    Require(again.has_value() && *again == *mac);
  }
  // Raw bytes as the kernel hands them over.
  (void)IpBytesString({data, size});
  if (auto addr = AddrFromBytes({data, size}); addr.IsValid()) {
    auto again = ParseAddr(addr.ToString());
    Require(again.has_value() && *again == addr);
  }
  return 0;
}
