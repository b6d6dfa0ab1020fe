/*
 * Applies the read limits to a Beast parser and copies a parsed message into the transport-free
 * Request that handlers see.
 */
#include "api/http_request_message.h"

#include <string>

namespace marrowgate::api {

void LimitRequestParser(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  // Bodies are dropped as they arrive, so Beast's default cap is lifted.
  parser.body_limit(boost::none);
}

Status ToRequest(const RequestMessage& msg, std::string_view remote_addr, Request& req) {
  req.Method = std::string(msg.method_string());
  req.RemoteAddr = remote_addr;
  req.Headers.reserve(8);
  for (const auto& field : msg) {
    req.Headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return ParseTarget(msg.target(), req);
}

}  // namespace marrowgate::api
