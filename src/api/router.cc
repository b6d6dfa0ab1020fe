/*
 * Keeps a table of path patterns, each with its methods, and picks a handler for a request by
 * comparing segments. Handle parses patterns into the table, and Match searches it both for Route,
 * which answers the request, and for IsBlocking, which only looks. Build wraps Route in the
 * middleware. Lookups take no lock, so the table must be complete before requests arrive.
 */
#include "api/router.h"

#include <algorithm>
#include <utility>

namespace marrowgate::api {
namespace {

// Splits "/a/b/c" into a, b, c; a leading "/" is required, and a trailing one
// yields an empty last segment (so "/x/" differs from "/x").
bool SplitPath(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    // The pieces are views into `path` and live no longer than its text. "/a/" gives "a" and "",
    // and "/" gives a single empty segment.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    Options options) {
  std::vector<std::string_view> parts;
  SplitPath(pattern, parts);
  std::vector<Segment> segments;
  for (std::string_view p : parts) {
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      segments.push_back({std::string(p.substr(1, p.size() - 2)), true});
    } else {
      segments.push_back({std::string(p), false});
    }
  }
  // Placeholder names do not count: "/x/{a}" and "/x/{b}" are one pattern, and the text and names
  // of the first registration stay in use.
  auto same = [&](const Pattern& pt) {
    return std::ranges::equal(pt.Segments, segments, [](const Segment& a, const Segment& b) {
      return a.Param == b.Param && (a.Param || a.Text == b.Text);
    });
  };
  auto it = std::ranges::find_if(patterns_, same);
  if (it == patterns_.end()) {
    patterns_.push_back({std::string(pattern), std::move(segments), {}});
    // Taken afresh because push_back may have moved the elements.
    it = patterns_.end() - 1;
  }
  // Registering the same method and pattern again replaces the earlier handler.
  std::erase_if(it->Methods, [&](const Method& m) { return m.Name == method; });
  it->Methods.push_back({std::string(method), std::move(handler), options});
}

const Router::Pattern* Router::Match(
    std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const {
  // Kept per thread so its storage is reused between requests; the views in it are refilled on
  // each call.
  thread_local std::vector<std::string_view> parts;
  if (!SplitPath(path, parts)) return nullptr;
  const Pattern* best = nullptr;
  for (const Pattern& p : patterns_) {
    if (p.Segments.size() != parts.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      const Segment& s = p.Segments[i];
      // A placeholder refuses an empty segment, so "/x/" does not match "/x/{name}".
      ok = s.Param ? !parts[i].empty() : s.Text == parts[i];
    }
    if (!ok) continue;
    // Prefer the pattern whose first differing segment is literal.
    if (best != nullptr) {
      // For "/a/b/c", "/a/b/{y}" beats "/a/{x}/c": they first differ in kind at the second
      // segment, where the former is literal. Two matching patterns with no such difference would
      // be the same pattern, which Handle merges, so registration order does not affect the
      // choice.
      bool better = false;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (p.Segments[i].Param != best->Segments[i].Param) {
          better = !p.Segments[i].Param;
          break;
        }
      }
      if (!better) continue;
    }
    best = &p;
  }
  // Values are copied to strings, as the views end with the path. Without a match, `params` is
  // left untouched.
  if (best != nullptr && params != nullptr) {
    params->clear();
    for (size_t i = 0; i < parts.size(); ++i) {
      if (best->Segments[i].Param)
        params->emplace_back(best->Segments[i].Text, std::string(parts[i]));
    }
  }
  return best;
}

void Router::Route(Request& req, Response& res) const {
  const Pattern* p = Match(req.RoutingPath(), &req.Params);
  if (p == nullptr) {
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.WriteHeader(404);
    res.Write("404 page not found\n");
    return;
  }
  // Set before the method is checked, so a 405 is also attributed to its pattern.
  req.Route = p->Text;
  for (const Method& m : p->Methods) {
    if (m.Name == req.Method) {
      m.Handler(req, res);
      return;
    }
  }
  for (const Method& m : p->Methods) res.AddHeader("Allow", m.Name);
  res.WriteHeader(405);
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Pattern& p : patterns_) out.push_back(p.Text);
  return out;
}

// Uses the same matching as Route, so both agree on the handler. A request that will get 404 or
// 405 is not blocking.
bool Router::IsBlocking(const Request& req) const {
  const Pattern* p = Match(req.RoutingPath(), nullptr);
  if (p == nullptr) return false;
  for (const Method& m : p->Methods) {
    if (m.Name == req.Method) return m.Options.Blocking;
  }
  return false;
}

Handler Router::Build() const {
  Handler h = [this](Request& req, Response& res) { Route(req, res); };
  // Wraps from the last added to the first: after Use(A) and Use(B) the result is A(B(route)), so
  // A sees the request first.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace marrowgate::api
