/*
 * Keeps pointers to counters, gauges and histograms, grouped into families by name, and renders
 * them as Prometheus text. The Add overloads differ only in the pointer they wrap in the variant
 * and meet in AddSeries, which finds or creates the family. Render refreshes first, then walks
 * families and series in the order they were registered, each line going through AppendSample. One
 * mutex covers families, owners and refreshers. Since only addresses are stored, a metric must
 * outlive the last Render, by Hold or by other means.
 */
#include "metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "metrics/exposition.h"

namespace marrowgate::metrics {
namespace {

// The variant's alternative picks the overload, so a new metric type without one here fails to
// compile.
const char* TypeName(const auto& metric) {
  struct {
    const char* operator()(const Counter*) const { return "counter"; }
    const char* operator()(const Gauge*) const { return "gauge"; }
    const char* operator()(const Histogram*) const { return "histogram"; }
  } name;
  return std::visit(name, metric);
}

// {a="x",b="y"} with an extra label last (the histogram's le); nothing for none.
void AppendLabels(std::string& out, const Labels& labels, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}=\"{}\"", name, EscapeLabelValue(value));
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    // Not escaped, unlike the values above: the callers pass only formatted numbers or +Inf here.
    fmt::format_to(std::back_inserter(out), "{}=\"{}\"", extra_name, extra_value);
  }
  out += '}';
}

// One line of output: name jobs, label queue="a" and value 3 give jobs{queue="a"} 3.
void AppendSample(std::string& out, std::string_view name, const Labels& labels, double value,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  AppendLabels(out, labels, extra_name, extra_value);
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

}  // namespace

void Registry::AddSeries(const std::string& name, const std::string& help, Labels labels,
                         Metric metric) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(families_, name, &Family::Name);
  if (it == families_.end()) {
    families_.push_back({name, help, {}});
    // push_back may have moved the vector's storage, so the iterator is taken afresh.
    it = families_.end() - 1;
  } else if (it->Series.front().Value.index() != metric.index()) {
    // Render writes a single TYPE line per family, taken from its first series, so mixed types
    // could not be shown.
    return;
  }
  it->Series.push_back({std::move(labels), metric});
}

void Registry::Add(const std::string& name, const std::string& help, const Counter& counter,
                   Labels labels) {
  AddSeries(name, help, std::move(labels), &counter);
}

void Registry::Add(const std::string& name, const std::string& help, const Gauge& gauge,
                   Labels labels) {
  AddSeries(name, help, std::move(labels), &gauge);
}

void Registry::Add(const std::string& name, const std::string& help, const Histogram& histogram,
                   Labels labels) {
  AddSeries(name, help, std::move(labels), &histogram);
}

// The pointer is type-erased but still destroys the owner as its real type.
void Registry::Hold(std::shared_ptr<const void> owner) {
  std::lock_guard lock(mu_);
  owners_.push_back(std::move(owner));
}

void Registry::OnScrape(std::function<void()> refresh) {
  std::lock_guard lock(mu_);
  refreshers_.push_back(std::move(refresh));
}

std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  // These run with mu_ held, before any value is read. A refresher may set gauges but must not
  // call back into this registry, which would lock the mutex a second time.
  for (const auto& refresh : refreshers_) refresh();
  std::string out;
  for (const Family& f : families_) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", f.Name,
                   EscapeHelp(f.Help), f.Name, TypeName(f.Series.front().Value));
    for (const OneSeries& s : f.Series) {
      if (const auto* c = std::get_if<const Counter*>(&s.Value)) {
        AppendSample(out, f.Name, s.Labels, static_cast<double>((*c)->Value()));
      } else if (const auto* g = std::get_if<const Gauge*>(&s.Value)) {
        AppendSample(out, f.Name, s.Labels, (*g)->Value());
      } else {
        const Histogram& h = *std::get<const Histogram*>(s.Value);
        const std::string bucket = f.Name + "_bucket";
        // Buckets are stored separately but written as running totals: with bounds 0.1 and 0.5 and
        // counts 2, 3 and 1, the lines read 2, 5 and, for +Inf, 6.
        uint64_t cumulative = 0;
        const auto bounds = h.bounds();
        for (size_t i = 0; i < bounds.size(); ++i) {
          cumulative += h.BucketCount(i);
          AppendSample(out, bucket, s.Labels, static_cast<double>(cumulative), "le",
                       FormatValue(bounds[i]));
        }
        cumulative += h.BucketCount(bounds.size());
        AppendSample(out, bucket, s.Labels, static_cast<double>(cumulative), "le", "+Inf");
        AppendSample(out, f.Name + "_sum", s.Labels, h.Sum());
        // The count is the +Inf bucket's, so the two always agree.
        AppendSample(out, f.Name + "_count", s.Labels, static_cast<double>(cumulative));
      }
    }
  }
  return out;
}

}  // namespace marrowgate::metrics
