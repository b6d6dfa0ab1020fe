#include "netlink/answer.h"

#include <libmnl/libmnl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "netlink/message.h"

namespace marrowgate::netlink {
namespace {

// Whether a reply with header `nlh` answers port `port_id`: the kernel
// fills in the requester's port, or leaves it 0.
bool ForPort(const nlmsghdr* nlh, uint32_t port_id) {
  return nlh->nlmsg_pid == 0 || nlh->nlmsg_pid == port_id;
}

Error ShortErrorMessage() { return Error("short netlink error message"); }

}  // namespace

Result<int> ErrorCode(const nlmsghdr* nlh) {
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr)))
    return std::unexpected(ShortErrorMessage());
  int error = 0;
  std::memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof error);
  // The kernel sends the negated errno; as libmnl, a positive value is taken
  // as it is.
  const int64_t code = error < 0 ? -int64_t{error} : int64_t{error};
  return static_cast<int>(std::min<int64_t>(code, INT_MAX));
}

bool Answer::Mine(const nlmsghdr* nlh) const {
  return nlh->nlmsg_seq == seq_ && ForPort(nlh, port_id_);
}

void Answer::Fail(Error err) {
  if (outcome_) outcome_ = std::unexpected(std::move(err));
}

bool Answer::Feed(std::span<const uint8_t> datagram) {
  if (complete_) return true;
  for (const nlmsghdr* nlh : Messages(datagram)) {
    if (!Mine(nlh)) continue;
    if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) interrupted_ = true;
    if (nlh->nlmsg_type == NLMSG_ERROR) {
      auto code = ErrorCode(nlh);
      if (!code) {
        Fail(code.error());
      } else if (*code != 0) {
        Fail(wording_(*code));
      }
      complete_ = true;
      break;
    }
    if (nlh->nlmsg_type == NLMSG_DONE) {
      // The dump's own error, when the kernel gives one.
      if (nlh->nlmsg_len >= mnl_nlmsg_size(sizeof(int))) {
        int code = 0;
        std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof code);
        if (code != 0) Fail(wording_(code == INT_MIN ? INT_MAX : -code));
      }
      complete_ = true;
      break;
    }
    if (nlh->nlmsg_type < NLMSG_MIN_TYPE || !on_message_ || !outcome_ || interrupted_) continue;
    if (auto s = on_message_(nlh); !s) Fail(s.error());
  }
  return complete_;
}

Status Answer::Outcome() const {
  if (interrupted_) return std::unexpected(Error("netlink dump interrupted", EINTR));
  return outcome_;
}

bool BatchAnswer::Feed(std::span<const uint8_t> datagram) {
  for (const nlmsghdr* nlh : Messages(datagram)) {
    if (nlh->nlmsg_type != NLMSG_ERROR || !ForPort(nlh, port_id_)) continue;
    // Unsigned, so numbers before the batch wrap to past its end.
    const uint32_t slot = nlh->nlmsg_seq - first_seq_;
    if (slot >= outcomes_.size() || answered_[slot]) continue;
    answered_[slot] = true;
    --left_;
    auto code = ErrorCode(nlh);
    if (!code) {
      outcomes_[slot] = std::unexpected(code.error());
    } else if (*code != 0) {
      outcomes_[slot] = std::unexpected(wording_(*code));
    }
  }
  return complete();
}

}  // namespace marrowgate::netlink
