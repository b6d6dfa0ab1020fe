#include "netlink/answer.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace marrowgate::netlink {
namespace {

constexpr uint32_t kPort = 4242;

// Kernel answers as the kernel lays them out, one datagram at a time, built
// with libmnl.
class Datagram {
 public:
  Datagram() : buf_(8192, 0) {}

  // A link message carrying `index`, as a dump part or a lookup's answer.
  Datagram& Link(uint32_t seq, int index, uint16_t flags = 0, uint32_t port = kPort) {
    nlmsghdr* nlh = Put(RTM_NEWLINK, seq, port, flags);
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_index = index;
    return Done(nlh);
  }
  // An acknowledgement (0) or a refusal (-errno), the request's header quoted.
  Datagram& Error(uint32_t seq, int error, uint32_t port = kPort) {
    nlmsghdr* nlh = Put(NLMSG_ERROR, seq, port, 0);
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    e->error = error;
    e->msg.nlmsg_seq = seq;
    return Done(nlh);
  }
  // An error message whose length leaves out all but `payload` bytes of the
  // nlmsgerr; the bytes after it read as a refusal.
  Datagram& ShortError(uint32_t seq, size_t payload) {
    nlmsghdr* nlh = Put(NLMSG_ERROR, seq, kPort, 0);
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    e->error = -EBUSY;
    nlh->nlmsg_len = static_cast<uint32_t>(mnl_nlmsg_size(payload));
    return Done(nlh);
  }
  Datagram& DumpDone(uint32_t seq, std::optional<int> code = 0, uint16_t flags = NLM_F_MULTI) {
    nlmsghdr* nlh = Put(NLMSG_DONE, seq, kPort, flags);
    if (code) *static_cast<int*>(mnl_nlmsg_put_extra_header(nlh, sizeof(int))) = *code;
    return Done(nlh);
  }
  Datagram& Noop(uint32_t seq) { return Done(Put(NLMSG_NOOP, seq, kPort, 0)); }

  std::span<const uint8_t> bytes() const { return {buf_.data(), used_}; }

 private:
  nlmsghdr* Put(uint16_t type, uint32_t seq, uint32_t port, uint16_t flags) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + used_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = port;
    nlh->nlmsg_flags = flags;
    return nlh;
  }
  Datagram& Done(nlmsghdr* nlh) {
    used_ += NLMSG_ALIGN(nlh->nlmsg_len);
    return *this;
  }

  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

// An Answer for request 7 that records the link indexes handed on.
struct Reader {
  explicit Reader(ErrnoWording wording = &KernelError, std::optional<int> fail_at = std::nullopt)
      : Answer(7, kPort, wording, [this, fail_at](const nlmsghdr* nlh) -> Status {
          const int index = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh))->ifi_index;
          Seen.push_back(index);
          if (fail_at == index) return Fail("cannot use link " + std::to_string(index));
          return {};
        }) {}
  std::vector<int> Seen;
  netlink::Answer Answer;
};

std::string TextOf(const Status& s) { return s ? "ok" : s.error().Text(); }

TEST(AnswerTest, AcknowledgementOrRefusalEndsARequest) {
  struct Case {
    const char* Name;
    int Error;
    ErrnoWording Wording;
    std::string Want;
    int Code;
  };
  const Case cases[] = {
      {"acknowledged", 0, &KernelError, "ok", 0},
      {"refused, in lower case", -EEXIST, &KernelError, "file exists", EEXIST},
      {"refused, in the C library's words", -ENODEV, &ErrnoError, "No such device", ENODEV},
      {"a positive code is taken as it is", EBUSY, &KernelError, "device or resource busy", EBUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader r(c.Wording);
    EXPECT_FALSE(r.Answer.Feed(Datagram().Link(7, 3).bytes()));
    EXPECT_TRUE(r.Answer.Feed(Datagram().Error(7, c.Error).bytes()));
    const Status outcome = r.Answer.Outcome();
    EXPECT_EQ(TextOf(outcome), c.Want);
    if (!outcome) {
      EXPECT_EQ(outcome.error().code(), c.Code);
    }
    EXPECT_EQ(r.Seen, std::vector<int>{3});
  }
}

TEST(AnswerTest, PassesOverRepliesOfOtherRequestsAndPorts) {
  Reader r;
  Datagram d;
  d.Link(6, 1)                      // an abandoned request's late answer
      .Error(6, -EEXIST)            //
      .Link(7, 2, 0, kPort + 1)     // another socket's
      .Error(7, -EBUSY, kPort + 1)  //
      .Link(7, 3, 0, 0)             // the kernel may leave the port 0
      .Noop(7)                      // not data
      .Error(7, 0);
  EXPECT_TRUE(r.Answer.Feed(d.bytes()));
  EXPECT_TRUE(r.Answer.Outcome()) << TextOf(r.Answer.Outcome());
  EXPECT_EQ(r.Seen, std::vector<int>{3});
}

TEST(AnswerTest, DumpSpansDatagramsUntilDone) {
  Reader r;
  EXPECT_FALSE(r.Answer.Feed(Datagram().Link(7, 1, NLM_F_MULTI).Link(7, 2, NLM_F_MULTI).bytes()));
  EXPECT_FALSE(r.Answer.complete());
  EXPECT_TRUE(r.Answer.Feed(Datagram().Link(7, 3, NLM_F_MULTI).DumpDone(7).Link(7, 4).bytes()));
  EXPECT_TRUE(r.Answer.Outcome());
  EXPECT_EQ(r.Seen, (std::vector<int>{1, 2, 3}));

  // A dump that the kernel ends with an error, or ends without a code.
  Reader failed;
  EXPECT_TRUE(failed.Answer.Feed(Datagram().Link(7, 1).DumpDone(7, -ENOBUFS).bytes()));
  EXPECT_EQ(TextOf(failed.Answer.Outcome()), "no buffer space available");
  Reader bare;
  EXPECT_TRUE(bare.Answer.Feed(Datagram().DumpDone(7, std::nullopt).bytes()));
  EXPECT_TRUE(bare.Answer.Outcome());
}

TEST(AnswerTest, DisturbedDumpFailsWithEintrAndStopsHandingOn) {
  Reader r;
  Datagram d;
  d.Link(7, 1, NLM_F_MULTI).Link(7, 2, NLM_F_MULTI | NLM_F_DUMP_INTR).Link(7, 3, NLM_F_MULTI);
  d.DumpDone(7);
  EXPECT_TRUE(r.Answer.Feed(d.bytes()));
  const Status outcome = r.Answer.Outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Text(), "netlink dump interrupted");
  EXPECT_EQ(outcome.error().code(), EINTR);
  EXPECT_EQ(r.Seen, std::vector<int>{1});
}

TEST(AnswerTest, FirstCallbackFailureWinsAndTheAnswerIsReadToItsEnd) {
  Reader r(&KernelError, /*fail_at=*/2);
  EXPECT_FALSE(r.Answer.Feed(Datagram().Link(7, 1).Link(7, 2).Link(7, 3).bytes()));
  // Still waiting: the rest of the answer must be read off the socket.
  EXPECT_TRUE(r.Answer.Feed(Datagram().Link(7, 4).DumpDone(7, -EIO).bytes()));
  EXPECT_EQ(TextOf(r.Answer.Outcome()), "cannot use link 2");
  EXPECT_EQ(r.Seen, (std::vector<int>{1, 2}));
}

// The code sits in the first four bytes of the nlmsgerr; an error message
// cut shorter than the whole nlmsgerr was read past its end.
TEST(ErrorMessageTest, ShorterThanAWholeNlmsgerrIsRefused) {
  for (size_t payload : {size_t{0}, size_t{2}, size_t{4}, sizeof(nlmsgerr) - 1}) {
    SCOPED_TRACE(payload);
    Datagram d;
    d.ShortError(7, payload);
    auto code = ErrorCode(reinterpret_cast<const nlmsghdr*>(d.bytes().data()));
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().Text(), "short netlink error message");

    Reader r;
    EXPECT_TRUE(r.Answer.Feed(d.bytes()));
    EXPECT_EQ(TextOf(r.Answer.Outcome()), "short netlink error message");

    BatchAnswer batch(7, 1, kPort, &KernelError);
    EXPECT_TRUE(batch.Feed(d.bytes()));
    EXPECT_EQ(TextOf(batch.outcomes()[0]), "short netlink error message");
  }
  Datagram whole;
  whole.Error(7, -EBUSY);
  EXPECT_EQ(ErrorCode(reinterpret_cast<const nlmsghdr*>(whole.bytes().data())), EBUSY);
}

TEST(BatchAnswerTest, OutcomesInRequestOrderWhateverOrderTheAcksCome) {
  BatchAnswer batch(10, 3, kPort, &KernelError);
  Datagram first;
  first.Error(12, 0)
      .Error(9, -EEXIST)             // before the batch
      .Error(13, -EEXIST)            // after it
      .Error(11, -EBUSY, kPort + 1)  // another socket's
      .Link(11, 5)                   // not an acknowledgement
      .Error(10, -ENODEV);
  EXPECT_FALSE(batch.Feed(first.bytes()));
  EXPECT_FALSE(batch.Feed(Datagram().Error(10, 0).bytes())) << "a second answer to 10 counts once";
  EXPECT_TRUE(batch.Feed(Datagram().Error(11, 0).bytes()));
  ASSERT_EQ(batch.outcomes().size(), 3u);
  EXPECT_EQ(TextOf(batch.outcomes()[0]), "no such device");
  EXPECT_EQ(TextOf(batch.outcomes()[1]), "ok");
  EXPECT_EQ(TextOf(batch.outcomes()[2]), "ok");
}

TEST(BatchAnswerTest, SequenceNumbersThatWrapAroundStillMatch) {
  BatchAnswer batch(UINT32_MAX, 2, kPort, &KernelError);
  EXPECT_FALSE(batch.Feed(Datagram().Error(0, -EEXIST).bytes()));
  EXPECT_TRUE(batch.Feed(Datagram().Error(UINT32_MAX, 0).bytes()));
  EXPECT_EQ(TextOf(batch.outcomes()[0]), "ok");
  EXPECT_EQ(TextOf(batch.outcomes()[1]), "file exists");
}

}  // namespace
}  // namespace marrowgate::netlink
