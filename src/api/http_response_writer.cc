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
  fmt::format_to(it, "HTTP/1.{} {} ", head.version == 10 ? 0 : 1, head.status);
  out.append(http::obsolete_reason(http::int_to_status(head.status)));
  out.append("\r\n");
  bool has_date = false;
  for (const auto& h : headers) {
    out.append(h.name).append(": ").append(h.value).append("\r\n");
    has_date = has_date || boost::beast::iequals(h.name, "Date");
  }
  if (!has_date) out.append("Date: ").append(head.date).append("\r\n");
  if (head.status >= 200 && head.status != 204 && head.status != 304) {
    fmt::format_to(it, "Content-Length: {}\r\n", body.size());
  }
  if (head.version == 10 && head.keep_alive) out.append("Connection: keep-alive\r\n");
  if (head.version != 10 && !head.keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
  out.append(body);
}

}  // namespace marrowgate::api
