/*
 * Checks the text that metrics are rendered as, and the counting behind it. The tests own their
 * counters, gauges and histograms; a Registry gets them by reference under a family name and reads
 * their values at Render, so a change between two renders shows in the second. Two tests compare
 * the whole text, which fixes the order of families, series and labels as well as the values. The
 * last test leaves the registry out and updates the instruments from several threads at once.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"

namespace marrowgate::metrics {
namespace {

// The expected texts are raw strings, so \n in them is a backslash and an n: a real newline would
// split the line-based output.
TEST(MetricsExposition, EscapesAndFormatsValues) {
  struct Case {
    std::string in;
    std::string help;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      // Help text keeps quotes as they are; label values escape them.
      {R"(say "hi")", R"(say "hi")", R"(say \"hi\")"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
  }

  struct ValueCase {
    double in;
    std::string out;
  };
  // Whole numbers carry no decimal point, and 1.7e9 + 0.5 must come out in full, without an
  // exponent or lost digits.
  const std::vector<ValueCase> values = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1.7e9 + 0.5, "1700000000.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const ValueCase& v : values) EXPECT_EQ(FormatValue(v.in), v.out) << v.out;
}

TEST(MetricsRegistry, RendersFamiliesWithTheirSeries) {
  Counter link_new, route_del;
  Gauge temp;
  link_new.Inc();
  link_new.Inc(2);
  temp.Set(-1.5);
  Registry r;
  r.Add("t_events_total", "Events.\nBy \\kind.", link_new, {{"kind", "link"}, {"action", "new"}});
  // A second Add under the same name and type joins the family as another series. The first help
  // text stays, so "ignored" is not rendered.
  r.Add("t_events_total", "ignored", route_del, {{"kind", "route"}, {"action", "del"}});
  r.Add("t_temperature_celsius", "Temperature.", temp);
  // A second type under a taken name is not added.
  r.Add("t_temperature_celsius", "Temperature.", link_new, {{"kind", "x"}});
  r.Add("t_odd_labels", "Odd.", route_del, {{"path", "a\"b\\c\nd"}});

  EXPECT_EQ(r.Render(),
            "# HELP t_events_total Events.\\nBy \\\\kind.\n"
            "# TYPE t_events_total counter\n"
            "t_events_total{kind=\"link\",action=\"new\"} 3\n"
            "t_events_total{kind=\"route\",action=\"del\"} 0\n"
            "# HELP t_temperature_celsius Temperature.\n"
            "# TYPE t_temperature_celsius gauge\n"
            "t_temperature_celsius -1.5\n"
            "# HELP t_odd_labels Odd.\n"
            "# TYPE t_odd_labels counter\n"
            "t_odd_labels{path=\"a\\\"b\\\\c\\nd\"} 0\n");
}

TEST(MetricsRegistry, RendersHistogramBucketsCumulatively) {
  Histogram h{1, 0.1, 0.5};  // sorted on construction
  // Buckets count everything up to their bound: 0.05 and 0.1 give 2, 0.3 makes 3, 0.7 makes 4, and
  // 2.0 and 9.0 reach only +Inf, which equals the count of 6.
  for (double v : {0.05, 0.1, 0.3, 0.7, 2.0, 9.0}) h.Observe(v);
  Registry r;
  r.Add("t_duration_seconds", "Durations.", h, {{"route", "/x"}});
  // A histogram without observations still renders all its lines, with zeros.
  Histogram empty{1};
  r.Add("t_empty_seconds", "Nothing yet.", empty);

  EXPECT_EQ(r.Render(),
            "# HELP t_duration_seconds Durations.\n"
            "# TYPE t_duration_seconds histogram\n"
            // A value equal to a bound falls in that bound's bucket.
            "t_duration_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "t_duration_seconds_bucket{route=\"/x\",le=\"0.5\"} 3\n"
            "t_duration_seconds_bucket{route=\"/x\",le=\"1\"} 4\n"
            "t_duration_seconds_bucket{route=\"/x\",le=\"+Inf\"} 6\n"
            "t_duration_seconds_sum{route=\"/x\"} 12.15\n"
            "t_duration_seconds_count{route=\"/x\"} 6\n"
            "# HELP t_empty_seconds Nothing yet.\n"
            "# TYPE t_empty_seconds histogram\n"
            "t_empty_seconds_bucket{le=\"1\"} 0\n"
            "t_empty_seconds_bucket{le=\"+Inf\"} 0\n"
            "t_empty_seconds_sum 0\n"
            "t_empty_seconds_count 0\n");
}

TEST(MetricsRegistry, RefreshesGaugesOnEveryScrapeAndKeepsOwnersAlive) {
  auto owned = std::make_shared<Gauge>();
  std::weak_ptr<Gauge> watch = owned;
  Registry r;
  r.Add("t_records", "Records.", *owned);
  // Add was given a plain reference, so this shared ownership is what keeps the gauge alive after
  // owned.reset().
  r.Hold(owned);
  int scrapes = 0;
  // The callback captures a raw pointer on purpose: a shared_ptr here would keep the gauge alive
  // by itself and hide a failing Hold. It runs before the values are read, so the first render
  // already shows 10.
  r.OnScrape([g = owned.get(), &scrapes] { g->Set(++scrapes * 10); });
  owned.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_NE(r.Render().find("t_records 10\n"), std::string::npos);
  EXPECT_NE(r.Render().find("t_records 20\n"), std::string::npos);
}

TEST(MetricsCounter, KeepsEveryIncrementFromConcurrentThreads) {
  Counter c;
  Histogram h{0.5};
  constexpr int kThreads = 4, kEach = 20000;
  {
    // The jthreads join when this block ends, so the checks below read final values.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          c.Inc();
          h.Observe(1.0);
        }
      });
    }
  }
  EXPECT_EQ(c.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(h.Count(), uint64_t{kThreads} * kEach);
  // With the single bound 0.5, index 1 is the bucket past it, where 1.0 lands. All 4 * 20000 =
  // 80000 observations belong there.
  EXPECT_EQ(h.BucketCount(1), uint64_t{kThreads} * kEach);
  EXPECT_DOUBLE_EQ(h.Sum(), double{kThreads} * kEach);
}

}  // namespace
}  // namespace marrowgate::metrics
