// The receive side of subscriptions, fed through a socket pair with
// hand-made rtnetlink messages.

#include "kernel/subscription.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "kernel/ingest.h"
#include "tests/support/eventually.h"

namespace marrowgate::kernel {
namespace {

// One datagram of one or more messages.
class Datagram {
 public:
  Datagram() : buf_(8192, 0) {}

  void Link(uint16_t type, int index, const char* name) {
    nlmsghdr* nlh = Put(type);
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_index = index;
    mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
    Done(nlh);
  }
  void Neigh(uint16_t type, int index, const char* ip) {
    nlmsghdr* nlh = Put(type);
    auto* ndm = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    ndm->ndm_family = AF_INET;
    ndm->ndm_ifindex = index;
    in_addr addr{};
    inet_pton(AF_INET, ip, &addr);
    mnl_attr_put(nlh, NDA_DST, 4, &addr);
    Done(nlh);
  }
  void Error(int err) {
    nlmsghdr* nlh = Put(NLMSG_ERROR);
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    e->error = err;
    Done(nlh);
  }
  // A message too short for its header: cannot be decoded.
  void Truncated(uint16_t type) {
    nlmsghdr* nlh = Put(type);
    nlh->nlmsg_len = sizeof(nlmsghdr) + 4;
    Done(nlh);
  }
  // A header claiming 2 GiB or more, of which only the header was sent.
  void Oversized(uint16_t type) {
    nlmsghdr* nlh = Put(type);
    nlh->nlmsg_len = 0xf7f7f7f7;
    used_ += sizeof(nlmsghdr);
  }
  bool SendTo(int fd) { return ::send(fd, buf_.data(), used_, 0) == static_cast<ssize_t>(used_); }

 private:
  nlmsghdr* Put(uint16_t type) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + used_);
    nlh->nlmsg_type = type;
    return nlh;
  }
  void Done(nlmsghdr* nlh) { used_ += NLMSG_ALIGN(nlh->nlmsg_len); }

  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ours_.Reset(fds[0]);
    kernel_side_.Reset(fds[1]);
  }

  // The next update, or nothing when the queue closes or time runs out.
  template <typename T>
  std::optional<T> Next(UpdateQueue<T>& q) {
    std::optional<T> got;
    bool closed = false;
    const bool ended = marrowgate::testing::Eventually([&] {
      T item;
      const auto took = q.TryTake(&item);
      if (took == UpdateQueue<T>::Take::kItem) got = std::move(item);
      closed = took == UpdateQueue<T>::Take::kClosed;
      return got.has_value() || closed;
    });
    if (!ended) ADD_FAILURE() << "no update and no close in time";
    return got;
  }
  template <typename T>
  bool ClosesSoon(UpdateQueue<T>& q) {
    return marrowgate::testing::Eventually([&] { return q.Closed(); });
  }

  UniqueFd ours_;
  UniqueFd kernel_side_;
  std::stop_source ctx_;
};

TEST_F(SubscriptionTest, LinkReceiverSkipsWhatItCannotUse) {
  auto r = StartLinkReceiver(std::move(ours_), ctx_.get_token());
  ASSERT_TRUE(r);
  Datagram d;
  d.Error(-ENOBUFS);
  d.Truncated(RTM_NEWLINK);
  d.Link(RTM_NEWLINK, 7, "custs.100");
  d.Link(RTM_DELLINK, 7, "custs.100");
  ASSERT_TRUE(d.SendTo(kernel_side_.get()));
  auto first = Next(*r->Queue);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, RTM_NEWLINK);
  EXPECT_EQ(first->Link.Index, 7);
  EXPECT_EQ(first->Link.Name, "custs.100");
  auto second = Next(*r->Queue);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Type, RTM_DELLINK);
  ctx_.request_stop();
  EXPECT_TRUE(ClosesSoon(*r->Queue));
}

// Found by fuzzing: libmnl reads such a length as negative, so it seemed to
// fit and the walk jumped gigabytes past the datagram.
TEST_F(SubscriptionTest, AMessageLongerThanTheDatagramEndsTheWalk) {
  auto r = StartLinkReceiver(std::move(ours_), ctx_.get_token());
  ASSERT_TRUE(r);
  Datagram d;
  d.Link(RTM_NEWLINK, 7, "custs.100");
  d.Oversized(RTM_NEWLINK);
  d.Link(RTM_NEWLINK, 8, "custs.200");  // behind the bad length: not reached
  ASSERT_TRUE(d.SendTo(kernel_side_.get()));
  Datagram next;
  next.Link(RTM_NEWLINK, 9, "custs.300");
  ASSERT_TRUE(next.SendTo(kernel_side_.get()));
  for (int index : {7, 9}) {
    auto update = Next(*r->Queue);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->Link.Index, index);
  }
  ctx_.request_stop();
  EXPECT_TRUE(ClosesSoon(*r->Queue));
}

TEST_F(SubscriptionTest, NeighborReceiverEndsOnWhatItCannotUse) {
  const std::function<void(Datagram&)> cases[] = {
      [](Datagram& d) { d.Error(-EINVAL); },
      [](Datagram& d) { d.Truncated(RTM_NEWNEIGH); },
      // Too short for its nlmsgerr: its code would be read past its end.
      [](Datagram& d) { d.Truncated(NLMSG_ERROR); },
  };
  for (const auto& bad : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd kernel_side(fds[1]);
    auto r = StartNeighReceiver(UniqueFd(fds[0]), ctx_.get_token());
    ASSERT_TRUE(r);
    Datagram good;
    good.Neigh(RTM_NEWNEIGH, 3, "10.9.0.5");
    ASSERT_TRUE(good.SendTo(kernel_side.get()));
    auto update = Next(*r->Queue);
    ASSERT_TRUE(update);
    EXPECT_EQ(IpStr(update->Neigh.IP), "10.9.0.5");
    Datagram d;
    bad(d);
    d.Neigh(RTM_NEWNEIGH, 3, "10.9.0.6");  // never delivered
    ASSERT_TRUE(d.SendTo(kernel_side.get()));
    EXPECT_FALSE(Next(*r->Queue));
    EXPECT_TRUE(r->Queue->Closed());
  }
}

TEST_F(SubscriptionTest, RouteReceiverEndsWhenTheSocketFails) {
  auto r = StartRouteReceiver(std::move(ours_), ctx_.get_token());
  ASSERT_TRUE(r);
  kernel_side_.Reset();
  EXPECT_TRUE(ClosesSoon(*r->Queue));
  // Only lost events are reported as an overrun; this end is final.
  EXPECT_FALSE(r->Queue->Overran());
}

TEST_F(SubscriptionTest, StopReleasesADeliveryNobodyTakes) {
  auto r = StartLinkReceiver(std::move(ours_), ctx_.get_token());
  ASSERT_TRUE(r);
  auto waker = std::make_shared<Waker>();
  r->Queue->SetWaker(waker);
  const uint64_t seen = waker->Generation();
  Datagram d;
  d.Link(RTM_NEWLINK, 7, "custs.100");
  ASSERT_TRUE(d.SendTo(kernel_side_.get()));
  // The task has queued the update and waits for it to be taken.
  waker->Wait({}, seen, std::chrono::seconds(10));
  ASSERT_NE(waker->Generation(), seen);
  ctx_.request_stop();
  r->Task.join();
  EXPECT_TRUE(r->Queue->Closed());
}

}  // namespace
}  // namespace marrowgate::kernel
