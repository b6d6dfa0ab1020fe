// One client connection: read a request, run the handler chain (on the I/O
// thread, or on a thread of its own for a blocking request while the peer is
// watched), write the answer, then read the next one or linger and close.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/http_request_message.h"
#include "api/http_server_impl.h"

namespace marrowgate::api {

using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Stream =
    boost::beast::basic_stream<boost::asio::ip::tcp, Executor, boost::beast::unlimited_rate_policy>;

// Unparsed bytes held per connection. Only what the header limit does not
// cover can grow up to it (chunked-body trailer fields, chunk extensions),
// and it keeps those below the field-size edge as well.
inline constexpr size_t kReadBufferLimit = 48 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, Socket socket);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();

  // Closes the connection if it is waiting for a request of which nothing
  // has arrived yet.
  void CloseIfIdle();

  // For the server's destructor: whatever the session is doing ends.
  void Abort();

 private:
  void DoRead();
  void OnHeader(boost::system::error_code ec);
  void OnRead(boost::system::error_code ec);

  // The chain is expected to catch handler failures itself; should one get
  // through anyway, it must not take down an I/O thread.
  void RunHandler();

  // While a blocking handler runs, notices the client closing its side.
  void WatchPeer();
  void OnHandled();
  void Reply();
  void ReplyError(unsigned status, std::string_view reason);
  void Write(bool keep_alive);

  // The last answer is written: let it reach the client whole before the
  // close (see kLingerTime).
  void Linger();
  void Discard();
  void Close();

  HttpServer::Impl& srv_;
  Stream stream_;
  boost::beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<RequestParser> parser_;
  std::string out_;
  Request req_;
  Response res_;
  std::string remote_;
  std::stop_source stop_{std::nostopstate};
  std::chrono::steady_clock::time_point write_deadline_{};
  size_t linger_left_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool reading_ = false;
  bool expect_continue_ = false;
  bool watching_ = false;
};

}  // namespace marrowgate::api
