#include "api/http_response_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowgate::api {
namespace {

constexpr std::string_view kDate = "Wed, 16 Dec 2026 19:40:37 GMT";

TEST(ResponseBytes, StatusLineHeadersLengthAndConnection) {
  const std::vector<Header> json = {{"Content-Type", "application/json"}, {"X-Request-Id", "abc"}};
  struct Case {
    const char* name;
    ResponseHead head;
    std::vector<Header> headers;
    std::string body;
    std::string want;
  } cases[] = {
      {"keep-alive 1.1 sends no Connection header",
       {.version = 11, .status = 200, .keep_alive = true, .date = kDate},
       json,
       "{}\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Request-Id: abc\r\n"
       "Date: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 3\r\n\r\n{}\n"},
      {"closing 1.1 says so",
       {.version = 11, .status = 404, .keep_alive = false, .date = kDate},
       {},
       "404 page not found\n",
       "HTTP/1.1 404 Not Found\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\n404 page not found\n"},
      {"keep-alive 1.0 must say so",
       {.version = 10, .status = 200, .keep_alive = true, .date = kDate},
       {},
       "x",
       "HTTP/1.0 200 OK\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 1\r\n"
       "Connection: keep-alive\r\n\r\nx"},
      {"closing 1.0 needs no header",
       {.version = 10, .status = 200, .keep_alive = false, .date = kDate},
       {},
       "",
       "HTTP/1.0 200 OK\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"a version other than 1.0 answers as 1.1",
       {.version = 20, .status = 200, .keep_alive = true, .date = kDate},
       {},
       "",
       "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"204 has no length",
       {.version = 11, .status = 204, .keep_alive = true, .date = kDate},
       {},
       "",
       "HTTP/1.1 204 No Content\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\n\r\n"},
      {"304 has no length",
       {.version = 11, .status = 304, .keep_alive = true, .date = kDate},
       {},
       "",
       "HTTP/1.1 304 Not Modified\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\n\r\n"},
      {"1xx has no length",
       {.version = 11, .status = 100, .keep_alive = true, .date = kDate},
       {},
       "",
       "HTTP/1.1 100 Continue\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\n\r\n"},
      {"the handler's own Date wins, in any case",
       {.version = 11, .status = 503, .keep_alive = false, .date = kDate},
       {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"Retry-After", "1"}},
       "busy",
       "HTTP/1.1 503 Service Unavailable\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\nRetry-After: "
       "1\r\n"
       "Content-Length: 4\r\nConnection: close\r\n\r\nbusy"},
      {"repeated headers keep their order",
       {.version = 11, .status = 200, .keep_alive = true, .date = kDate},
       {{"Vary", "Origin"}, {"Vary", "Accept"}},
       "",
       "HTTP/1.1 200 OK\r\nVary: Origin\r\nVary: Accept\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "left over from the previous answer";
    WriteResponse(c.head, c.headers, c.body, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace marrowgate::api
