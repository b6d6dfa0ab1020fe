#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace marrowgate::api {

// Routes requests by method and path pattern. Patterns match segment by
// segment; "{name}" matches one whole non-empty segment. A path that no
// pattern matches gets 404 "404 page not found"; a path whose pattern lacks
// the method gets 405 with one Allow header per method it has.
class Router {
 public:
  struct Options {
    // The handler may block for long (it waits on another service); the
    // transport runs it off its I/O threads.
    bool Blocking = false;
  };

  // Middleware wraps everything the router answers, 404 and 405 included;
  // the first one added is the outermost.
  void Use(Middleware middleware);
  void Handle(std::string_view method, std::string_view pattern, Handler handler, Options options);
  void Handle(std::string_view method, std::string_view pattern, Handler handler) {
    Handle(method, pattern, std::move(handler), Options{});
  }

  // The complete chain. The router must outlive it and not change afterwards.
  Handler Build() const;
  // Every registered pattern, in the order of registration.
  std::vector<std::string> Patterns() const;
  // Whether the request would reach a handler registered as blocking.
  bool IsBlocking(const Request& req) const;

 private:
  struct Segment {
    std::string Text;  // literal text, or the placeholder's name
    bool Param = false;
  };
  struct Method {
    std::string Name;
    api::Handler Handler;
    Router::Options Options;
  };
  struct Pattern {
    std::string Text;
    std::vector<Segment> Segments;
    std::vector<Method> Methods;
  };

  // The best pattern for the path (literal segments win over placeholders),
  // with the placeholder values; null when none matches.
  const Pattern* Match(std::string_view path,
                       std::vector<std::pair<std::string, std::string>>* params) const;
  void Route(Request& req, Response& res) const;

  std::vector<Middleware> middleware_;
  std::vector<Pattern> patterns_;
};

}  // namespace marrowgate::api
