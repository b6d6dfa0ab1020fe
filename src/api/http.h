#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace marrowgate::api {

struct Header {
  std::string Name;
  std::string Value;
};

// One request as the router, the middleware and the handlers see it; the
// transport fills it, the router adds the path parameters.
struct Request {
  std::string Method;
  std::string RawPath;  // the path as the client sent it, without the query
  std::string Path;     // RawPath percent-decoded once
  std::string RawQuery;
  std::vector<Header> Headers;
  std::string RemoteAddr;  // "ip:port" of the peer, or the forwarded client address
  std::string RequestId;
  // Stopped when the client goes away while the request is being handled.
  std::stop_token Stop;
  std::vector<std::pair<std::string, std::string>> Params;
  // The pattern the router matched ("/api/v1/interfaces/{name}"); empty when
  // none did.
  std::string Route;
  // Set by ParseTarget: routing uses RawPath (see RoutingPath).
  bool RouteOnRaw = false;

  // First value of the header (names compare case-insensitively); empty when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // The placeholder's text as matched, still percent-encoded; empty when absent.
  std::string_view Param(std::string_view name) const;
  // First value of the query parameter, decoded; empty when absent.
  std::string Query(std::string_view key) const;
  // The path that routing matches: the path as sent when it is not the
  // canonical encoding of the decoded path (as with %2F), else the decoded one.
  const std::string& RoutingPath() const;
};

// What a handler answers. Nothing reaches the wire before the handler returns.
class Response {
 public:
  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::string_view HeaderValue(std::string_view name) const;

  // Replaces every earlier value of the header.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  // The first call fixes the status; later ones are ignored.
  void WriteHeader(int status);
  // Appends to the body; fixes the status at 200 unless already written.
  void Write(std::string_view data);
  bool header_written() const { return header_written_; }
  std::string TakeBody() { return std::move(body_); }
  // Back to a fresh response, as if the handler had never run.
  void Reset();

 private:
  int status_ = 200;
  bool header_written_ = false;
  std::vector<Header> headers_;
  std::string body_;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// Percent-decoding of a path or path segment ('+' stays '+'); nullopt for a
// malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query key or value ('+' is a blank).
std::optional<std::string> QueryUnescape(std::string_view s);
// The canonical encoding of a decoded path: everything but unreserved
// characters and the path's reserved ones ($&+,/:;=@) is escaped.
std::string EscapePath(std::string_view path);

// Splits a request target (origin or absolute form) into raw path, decoded
// path and raw query. Fails on a malformed percent-escape in the path.
Status ParseTarget(std::string_view target, Request& req);

}  // namespace marrowgate::api
