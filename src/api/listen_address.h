// Where the API listens, from its "host:port" text.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/error.h"

namespace marrowgate::api {

// Every address for an empty host, else the first address the host
// resolves to (IPv4 preferred, as for a name like localhost). IPv6 literals
// are written "[v6]:port".
Result<boost::asio::ip::tcp::endpoint> ResolveListenAddr(boost::asio::io_context& ioc,
                                                         std::string_view addr);

}  // namespace marrowgate::api
