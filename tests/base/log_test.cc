/*
 * Checks the log's key=value line format, its level filter and the quoting helper. Format returns
 * the finished line for a given time, so the shape can be compared exactly, while the level test
 * goes through the logging calls and reads the records back from a memory sink.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace marrowgate {
namespace {

using namespace std::chrono_literals;

TEST(LogFormat, LineShapeAndQuoting) {
  Logger log(std::make_shared<MemoryLogSink>(), LogLevel::kDebug);
  const Time t = *ParseRFC3339("2026-08-24T10:11:46.123456+02:00");
  // A value is quoted when it is empty or holds a space, an equals sign, a quote or a control
  // character. Lists follow the same rule after being joined: {"x", "y"} becomes "[x y]" in quotes
  // because of the space, but {"x"} stays a bare [x].
  std::vector<LogAttr> attrs = {
      {"interface", "custs.100"},
      {"count", 3},
      {"took", 2500ms},
      {"empty", ""},
      {"spaced", "a b"},
      {"eq", "a=b"},
      {"quote", "say \"hi\""},
      {"ctl", "line\nnext"},
      {"errors", std::vector<std::string>{"x", "y"}},
      {"one", std::vector<std::string>{"x"}},
      {"missing", std::optional<int>()},
      {"ok", true},
      {"err", Error("reading config file", Error("open /x: no such file"))},
  };
  EXPECT_EQ(log.Format(t, LogLevel::kWarn, "starting marrowgate", attrs),
            "time=2026-08-24T10:11:46.123+02:00 level=WARN msg=\"starting marrowgate\" "
            "interface=custs.100 count=3 took=2.5s empty=\"\" spaced=\"a b\" eq=\"a=b\" "
            "quote=\"say \\\"hi\\\"\" ctl=\"line\\nnext\" errors=\"[x y]\" one=[x] missing=<nil> "
            "ok=true err=\"reading config file: open /x: no such file\"\n");
}

TEST(LogFormat, UtcTimeAndDerivedAttributes) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log(sink, LogLevel::kInfo);
  // Attributes bound by With come before those of the single record, hence component ahead of
  // marked.
  Logger kea = log.With({{"component", "kea-watcher"}});
  const Time t = *ParseRFC3339("2026-08-24T10:11:46Z");
  EXPECT_EQ(kea.Format(t, LogLevel::kInfo, "reconciliation complete",
                       std::vector<LogAttr>{{"marked", 2}}),
            "time=2026-08-24T10:11:46.000Z level=INFO msg=\"reconciliation complete\" "
            "component=kea-watcher marked=2\n");
}

TEST(LogLevels, MinimumLevelDropsRecords) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger info(sink, LogLevel::kInfo);
  info.Debug("hidden");
  info.Info("shown");
  // Both loggers write to the same sink, so the two lines counted below are one from each.
  Logger debug(sink, LogLevel::kDebug);
  debug.Debug("visible");
  ASSERT_EQ(sink->Lines().size(), 2u);
  EXPECT_EQ(sink->WithMessage("shown").size(), 1u);
  EXPECT_EQ(sink->WithMessage("visible").size(), 1u);
  EXPECT_TRUE(sink->WithMessage("hidden").empty());
}

TEST(Quote, GoStyleEscapes) {
  EXPECT_EQ(GoQuote("custs"), "\"custs\"");
  EXPECT_EQ(GoQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // A byte that is not valid UTF-8 keeps its value as \xff here, unlike in JSON strings, where it
  // is replaced by U+FFFD.
  EXPECT_EQ(GoQuote("\x01\xff"), "\"\\x01\\xff\"");
  EXPECT_EQ(GoQuote("caf\u00e9"), "\"caf\u00e9\"");
  EXPECT_EQ(GoQuote("\u2028"), "\"\\u2028\"");
}

}  // namespace
}  // namespace marrowgate
