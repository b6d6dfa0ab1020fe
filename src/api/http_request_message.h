// Beast's request message and its conversion into an api::Request: the one
// piece of the transport the fuzz target drives without a socket.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/http.h"
#include "base/error.h"

namespace marrowgate::api {

// The request line and header fields together; more is answered 431. It
// must stay below 65,534: Beast stores a field's size in 16 bits and throws
// for a longer name or value, so a single field must never get that far.
inline constexpr uint32_t kHeaderLimit = 32 * 1024;

// Request bodies are read (to keep the connection in step) and dropped: no
// handler reads one.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool kIsRequest, class Fields>
    reader(boost::beast::http::header<kIsRequest, Fields>&, value_type&) {}
    void init(const boost::optional<uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = boost::beast::http::request_parser<DiscardBody>;
using RequestMessage = boost::beast::http::request<DiscardBody>;

// Sets the limits every request is read with.
void LimitRequestParser(RequestParser& parser);

// Fills `req` (which should be fresh) from the parsed message: method,
// headers in their order, peer address, path and query. Fails on a target
// that ParseTarget refuses, which is answered 400.
Status ToRequest(const RequestMessage& msg, std::string_view remote_addr, Request& req);

}  // namespace marrowgate::api
