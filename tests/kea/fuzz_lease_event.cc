// A "lease_events" notification payload comes from whatever runs in the lease
// database; the listener decodes it and normalises the address it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/netaddr.h"
#include "kea/address.h"
#include "kea/lease_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marrowgate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ev = kea::ParseLeaseEvent(text)) {
    for (const std::string& ip : {kea::NormalizeIP(ev->Address), kea::ExtractIP(ev->Address)}) {
      // A normalised address is canonical: it parses and normalises to itself.
      if (!ip.empty() && (!ParseAddr(ip) || kea::NormalizeIP(ip) != ip)) std::abort();
    }
    (void)kea::IntToIPv4(ev->SubnetID);
  }
  // The address forms on their own, as the reconciliation reads them from rows.
  (void)kea::NormalizeIP(text);
  (void)kea::ExtractIP(text);
  return 0;
}
