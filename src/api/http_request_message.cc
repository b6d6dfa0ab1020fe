#include "api/http_request_message.h"

#include <string>

namespace marrowgate::api {

void LimitRequestParser(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
}

Status ToRequest(const RequestMessage& msg, std::string_view remote_addr, Request& req) {
  req.method = std::string(msg.method_string());
  req.remote_addr = remote_addr;
  req.headers.reserve(8);
  for (const auto& field : msg) {
    req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return ParseTarget(msg.target(), req);
}

}  // namespace marrowgate::api
