// The kernel's answers to the RA sender's interface lookups, walked the way
// the socket walks a datagram and decoded.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "netlink/answer.h"
#include "netlink/message.h"
#include "ra/lookup_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marrowgate;
  if (size == 0) return 0;
  // A private copy, aligned as a receive buffer is, so that an overread is
  // caught at the end of the datagram.
  std::vector<uint32_t> storage((size + 3) / 4);
  std::memcpy(storage.data(), data, size);
  const std::span<const uint8_t> datagram(reinterpret_cast<const uint8_t*>(storage.data()), size);

  for (const nlmsghdr* nlh : netlink::Messages(datagram)) {
    // Every decoder must refuse any message it cannot read, whatever its type.
    if (auto link = ra::DecodeLinkAnswer(nlh)) (void)link->HardwareAddr.size();
    if (auto addr = ra::DecodeAddressAnswer(nlh, 7); addr && *addr) (void)(*addr)->Addr.ToString();
  }
  // And the transport reads it as the answer to a request and to a batch.
  netlink::Answer answer(1, 0, &netlink::KernelError, [](const nlmsghdr* nlh) -> Status {
    (void)ra::DecodeAddressAnswer(nlh, 7);
    return {};
  });
  answer.Feed(datagram);
  if (answer.complete()) (void)answer.Outcome();
  netlink::BatchAnswer batch(1, 4, 0, &netlink::KernelError);
  batch.Feed(datagram);
  return 0;
}
