/*
 * Compares the complete bytes the response writer produces with literal text, for a table of
 * heads, header lists and bodies. Whole-string comparison pins the order as well as the content:
 * the handler's headers, then the date, the length and the connection header, each where it
 * applies, and last the body.
 */
#include "api/http_response_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowgate::api {
namespace {

// Passed in through the head rather than read from a clock, so the output is repeatable. The
// expected texts spell it out again and must change with it.
constexpr std::string_view kDate = "Wed, 16 Dec 2026 19:40:37 GMT";

TEST(ResponseBytes, StatusLineHeadersLengthAndConnection) {
  const std::vector<Header> json = {{"Content-Type", "application/json"}, {"X-Request-Id", "abc"}};
  // One writer call and the bytes it must give. A Connection header is expected only where the
  // outcome differs from the version's default, which is to stay open for 1.1 and to close for
  // 1.0. Lengths count the newline: "404 page not found\n" is 18 characters plus one, so 19.
  struct Case {
    const char* Name;
    ResponseHead Head;
    std::vector<Header> Headers;
    std::string Body;
    std::string Want;
  } cases[] = {
      {"keep-alive 1.1 sends no Connection header",
       {.Version = 11, .Status = 200, .KeepAlive = true, .Date = kDate},
       json,
       "{}\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Request-Id: abc\r\n"
       "Date: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 3\r\n\r\n{}\n"},
      {"closing 1.1 says so",
       {.Version = 11, .Status = 404, .KeepAlive = false, .Date = kDate},
       {},
       "404 page not found\n",
       "HTTP/1.1 404 Not Found\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\n404 page not found\n"},
      {"keep-alive 1.0 must say so",
       {.Version = 10, .Status = 200, .KeepAlive = true, .Date = kDate},
       {},
       "x",
       "HTTP/1.0 200 OK\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 1\r\n"
       "Connection: keep-alive\r\n\r\nx"},
      {"closing 1.0 needs no header",
       {.Version = 10, .Status = 200, .KeepAlive = false, .Date = kDate},
       {},
       "",
       "HTTP/1.0 200 OK\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"a version other than 1.0 answers as 1.1",
       {.Version = 20, .Status = 200, .KeepAlive = true, .Date = kDate},
       {},
       "",
       "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"204 has no length",
       {.Version = 11, .Status = 204, .KeepAlive = true, .Date = kDate},
       {},
       "",
       "HTTP/1.1 204 No Content\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\n\r\n"},
      {"304 has no length",
       {.Version = 11, .Status = 304, .KeepAlive = true, .Date = kDate},
       {},
       "",
       "HTTP/1.1 304 Not Modified\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\n\r\n"},
      {"1xx has no length",
       {.Version = 11, .Status = 100, .KeepAlive = true, .Date = kDate},
       {},
       "",
       "HTTP/1.1 100 Continue\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\n\r\n"},
      {"the handler's own Date wins, in any case",
       {.Version = 11, .Status = 503, .KeepAlive = false, .Date = kDate},
       {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"Retry-After", "1"}},
       "busy",
       "HTTP/1.1 503 Service Unavailable\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\nRetry-After: "
       "1\r\n"
       "Content-Length: 4\r\nConnection: close\r\n\r\nbusy"},
      {"repeated headers keep their order",
       {.Version = 11, .Status = 200, .KeepAlive = true, .Date = kDate},
       {{"Vary", "Origin"}, {"Vary", "Accept"}},
       "",
       "HTTP/1.1 200 OK\r\nVary: Origin\r\nVary: Accept\r\nDate: Wed, 16 Dec 2026 19:40:37 GMT\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // The buffer starts out dirty, so a writer that appended instead of replacing the content
    // would fail every case.
    std::string out = "left over from the previous answer";
    WriteResponse(c.Head, c.Headers, c.Body, out);
    // A failed case is reported by name and the remaining ones still run.
    EXPECT_EQ(out, c.Want) << c.Name;
  }
}

}  // namespace
}  // namespace marrowgate::api
