// Asio's error codes and endpoints in this code base's terms.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "base/error.h"

namespace marrowgate::api {

// An errno-style Error for a system error, else the code's message.
Error AsioError(const boost::system::error_code& ec);

// "127.0.0.1:43121", "[::1]:8080".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace marrowgate::api
