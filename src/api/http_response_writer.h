// The bytes of an HTTP/1.x answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace marrowgate::api {

struct ResponseHead {
  // 10 for HTTP/1.0, anything else answers as HTTP/1.1.
  unsigned Version = 11;
  unsigned Status = 200;
  bool KeepAlive = true;
  // The Date value, used unless the headers carry their own.
  std::string_view Date;
};

// Writes the status line, the headers in their order, Date, Content-Length
// (not for 1xx, 204 and 304), the Connection header the version needs, and
// the body into `out`, which is cleared first. The whole answer in one
// buffer: cheaper than a field container and its serializer for the few
// headers the handlers set.
void WriteResponse(const ResponseHead& head, const std::vector<Header>& headers,
                   std::string_view body, std::string& out);

}  // namespace marrowgate::api
