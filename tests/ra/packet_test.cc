#include "ra/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/netaddr.h"

namespace marrowgate::ra {
namespace {

std::vector<uint8_t> Hex(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '|'; });
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Addr(const char* text) {
  auto a = ParseAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return {a->bytes().begin(), a->bytes().end()};
}

const std::vector<uint8_t> kMAC = {0x02, 0, 0, 0, 0, 0x01};

TEST(RAPacket, MatchesReferenceFrameByteForByte) {
  const auto want =
      Hex("333300000001 020000000001 86dd | 60000000 0018 3a ff fe800000000000000000000000000001 "
          "ff020000000000000000000000000001 | 86 00 315d 40 c0 0708 00000000 00000000 01 01 "
          "020000000001");
  ASSERT_EQ(want.size(), kRAFrameLen);
  EXPECT_EQ(BuildRAPacket(kMAC, Addr("fe80::1")), want);

  const auto icmp = BuildICMPv6RA(kMAC, Addr("fe80::1"));
  EXPECT_EQ(icmp, std::vector<uint8_t>(want.begin() + 54, want.end()));
}

TEST(RAPacket, ChecksumOverFinishedMessageIsZero) {
  for (const char* src : {"fe80::1", "fe80::aa:bbff:fecc:ddee", "fe80::ffff:ffff:ffff:ffff"}) {
    const auto icmp = BuildICMPv6RA(kMAC, Addr(src));
    EXPECT_EQ(ICMPv6Checksum(Addr(src), Addr("ff02::1"), icmp), 0) << src;
  }
  // The reference vector's checksum, computed with the field zeroed.
  auto icmp = BuildICMPv6RA(kMAC, Addr("fe80::1"));
  icmp[2] = icmp[3] = 0;
  EXPECT_EQ(ICMPv6Checksum(Addr("fe80::1"), Addr("ff02::1"), icmp), 0x315D);
}

// Offsets of the two MAC fields and of the source address in the frame.
constexpr size_t kEthSrc = 6, kLLOption = 72, kIPSrc = 22;

TEST(RAPacket, OddInputsKeepTheFrameShape) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Mac;
    std::vector<uint8_t> Src;
    std::vector<uint8_t> WantMacField;
    std::vector<uint8_t> WantSrcField;
  };
  const std::vector<uint8_t> zero16(16, 0);
  const std::vector<Case> cases = {
      {"5-byte MAC", {1, 2, 3, 4, 5}, Addr("fe80::1"), {1, 2, 3, 4, 5, 0}, Addr("fe80::1")},
      {"8-byte hardware address",
       {1, 2, 3, 4, 5, 6, 7, 8},
       Addr("fe80::1"),
       {1, 2, 3, 4, 5, 6},
       Addr("fe80::1")},
      {"empty MAC", {}, Addr("fe80::1"), {0, 0, 0, 0, 0, 0}, Addr("fe80::1")},
      {"IPv4 source is mapped", kMAC, Addr("192.0.2.1"), kMAC, Addr("::ffff:192.0.2.1")},
      {"empty source", kMAC, {}, kMAC, zero16},
      {"odd-length source", kMAC, {0xfe, 0x80, 1, 2, 3}, kMAC, zero16},
      {"17-byte source", kMAC, std::vector<uint8_t>(17, 0xab), kMAC, zero16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto frame = BuildRAPacket(c.Mac, c.Src);
    ASSERT_EQ(frame.size(), kRAFrameLen);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + kEthSrc, frame.begin() + kEthSrc + 6),
              c.WantMacField);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + kLLOption, frame.end()), c.WantMacField);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + kIPSrc, frame.begin() + kIPSrc + 16),
              c.WantSrcField);
    // The pseudo-header used the same 16 source bytes that the header carries.
    const std::vector<uint8_t> icmp(frame.begin() + 54, frame.end());
    EXPECT_EQ(ICMPv6Checksum(c.WantSrcField, Addr("ff02::1"), icmp), 0);
    EXPECT_EQ(BuildICMPv6RA(c.Mac, c.Src), icmp);
  }
}

TEST(ICMPv6Checksum, OddLengthAndShortAddresses) {
  const std::vector<uint8_t> zero16(16, 0);
  struct Case {
    const char* Name;
    std::vector<uint8_t> src, dst, msg;
    uint16_t Want;
  };
  // Pseudo-header with zero addresses: length word(s) and next header 58.
  // For message {0x12}: words 0x0000 (len hi), 0x0001 (len), 0x003a, and the
  // odd byte as 0x1200: sum 0x123b, complement 0xedc4.
  const std::vector<Case> cases = {
      {"odd byte is the high byte of a final word", zero16, zero16, {0x12}, 0xedc4},
      {"same as an explicit zero pad byte in the sum",
       zero16,
       zero16,
       {0x12, 0x34, 0x56},
       static_cast<uint16_t>(~(0x0003 + 0x003a + 0x1234 + 0x5600) & 0xffff)},
      {"short addresses are zero-filled",
       {0xfe, 0x80},
       {},
       {0x00, 0x00},
       static_cast<uint16_t>(~(0xfe80 + 0x0002 + 0x003a) & 0xffff)},
      {"addresses beyond 16 bytes are cut",
       std::vector<uint8_t>(20, 0),
       std::vector<uint8_t>(18, 0xff),
       {},
       static_cast<uint16_t>(~(8 * 0xffff % 0xffff + 0x003a) & 0xffff)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ICMPv6Checksum(c.src, c.dst, c.msg), c.Want) << c.Name;
  }
}

TEST(ICMPv6Checksum, FoldsCarriesRepeatedly) {
  // 48 words of 0xffff push the 32-bit sum far past 0xffff; folded, they
  // are worth nothing (0xffff is one's-complement zero), leaving the length
  // word 0x0040 and the next header 0x003a.
  const std::vector<uint8_t> ones(16, 0xff);
  const std::vector<uint8_t> msg(64, 0xff);
  EXPECT_EQ(ICMPv6Checksum(ones, ones, msg), static_cast<uint16_t>(~0x007a));
}

}  // namespace
}  // namespace marrowgate::ra
