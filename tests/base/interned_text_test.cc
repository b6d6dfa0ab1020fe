#include "base/interned_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace marrowgate {
namespace {

TEST(InternedTextTest, EqualTextsShareOneEntry) {
  const std::string built = std::string("reach") + "able";
  const InternedText a("reachable"), b(built), c(std::string_view(built).substr(0, 5));
  EXPECT_EQ(a.c_str(), b.c_str());  // one entry, not two copies
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, "reach");
  EXPECT_NE(a, c);
  EXPECT_LT(c, a);
  EXPECT_EQ(fmt::format("<{}>", a), "<reachable>");
  EXPECT_EQ(std::hash<InternedText>{}(a), std::hash<std::string_view>{}("reachable"));

  // The empty text, however made, is the default one.
  EXPECT_TRUE(InternedText().empty());
  EXPECT_EQ(InternedText(""), InternedText());
  EXPECT_EQ(InternedText().view(), "");
  EXPECT_STREQ(InternedText().c_str(), "");
}

// More distinct texts than a thread remembers, from several threads at
// once: each text still ends up as one entry.
TEST(InternedTextTest, ThreadsAgreeOnEntries) {
  constexpr int kTexts = 40, kThreads = 4;
  std::vector<std::vector<const char*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kTexts; ++i) {
          const InternedText text(fmt::format("state-{}", (i + t * 7) % kTexts));
          if (round == 2) seen[t].push_back(text.c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kTexts; ++i) {
      const int text = (i + t * 7) % kTexts;
      EXPECT_EQ(seen[t][i], InternedText(fmt::format("state-{}", text)).c_str()) << t << " " << i;
    }
  }
}

}  // namespace
}  // namespace marrowgate
