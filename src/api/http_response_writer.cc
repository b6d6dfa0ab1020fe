/*
 * Builds a complete HTTP/1.x answer in one string, ready for a single write.
 */
#include "api/http_response_writer.h"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <iterator>

namespace marrowgate::api {

namespace http = boost::beast::http;

void WriteResponse(const ResponseHead& head, const std::vector<Header>& headers,
                   std::string_view body, std::string& out) {
  out.clear();
  auto it = std::back_inserter(out);
  fmt::format_to(it, "HTTP/1.{} {} ", head.Version == 10 ? 0 : 1, head.Status);
  out.append(http::obsolete_reason(http::int_to_status(head.Status)));
  out.append("\r\n");
  bool has_date = false;
  for (const auto& h : headers) {
    out.append(h.Name).append(": ").append(h.Value).append("\r\n");
    // Compared without case, so a handler's "date" also suppresses the default one.
    has_date = has_date || boost::beast::iequals(h.Name, "Date");
  }
  if (!has_date) out.append("Date: ").append(head.Date).append("\r\n");
  if (head.Status >= 200 && head.Status != 204 && head.Status != 304) {
    fmt::format_to(it, "Content-Length: {}\r\n", body.size());
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only a departure from the
  // default is spelled out: version 10 kept alive, or version 11 closing.
  if (head.Version == 10 && head.KeepAlive) out.append("Connection: keep-alive\r\n");
  if (head.Version != 10 && !head.KeepAlive) out.append("Connection: close\r\n");
  out.append("\r\n");
  out.append(body);
}

}  // namespace marrowgate::api
