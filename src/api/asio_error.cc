/*
 * Translates Boost.Asio error codes and TCP endpoints into the program's own Error values and
 * printable text.
 */
#include "api/asio_error.h"

#include <fmt/format.h>

namespace marrowgate::api {

Error AsioError(const boost::system::error_code& ec) {
  // Only system category values are errno numbers; other categories number theirs independently.
  if (ec.category() == boost::system::system_category()) return ErrnoError(ec.value());
  return Error(ec.message());
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace marrowgate::api
