#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "metrics/metric.h"

namespace marrowgate::metrics {

// Label names and values of one series, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// The metrics a scrape shows, by name, each with its help text, type and
// series. Registration and scrapes lock; counting never does: the registry
// only reads the metrics, which live in whatever owns them (see Hold).
class Registry {
 public:
  // Adds one series. The first series of a name fixes its help text and
  // type; a series of another type under a taken name is ignored.
  void Add(const std::string& name, const std::string& help, const Counter& counter,
           Labels labels = {});
  void Add(const std::string& name, const std::string& help, const Gauge& gauge,
           Labels labels = {});
  void Add(const std::string& name, const std::string& help, const Histogram& histogram,
           Labels labels = {});
  // Keeps `owner`, whose metrics were added, alive as long as the registry.
  void Hold(std::shared_ptr<const void> owner);
  // Runs at the start of every scrape, to bring gauges up to date that are
  // cheaper to read on demand than to keep current.
  void OnScrape(std::function<void()> refresh);

  // The text exposition format, version 0.0.4.
  std::string Render() const;

 private:
  using Metric = std::variant<const Counter*, const Gauge*, const Histogram*>;
  struct OneSeries {
    metrics::Labels Labels;
    Metric Value;
  };
  struct Family {
    std::string Name;
    std::string Help;
    std::vector<OneSeries> Series;
  };
  void AddSeries(const std::string& name, const std::string& help, Labels labels, Metric metric);

  mutable std::mutex mu_;
  std::vector<Family> families_;
  std::vector<std::shared_ptr<const void>> owners_;
  std::vector<std::function<void()>> refreshers_;
};

// The content type of Render's text.
inline constexpr char kContentType[] = "text/plain; version=0.0.4";

}  // namespace marrowgate::metrics
