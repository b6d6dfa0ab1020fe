#include "api/http_session.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <time.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <utility>

#include "api/asio_error.h"
#include "api/http_response_writer.h"

namespace marrowgate::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// After the last answer on a connection the sending side is shut down and
// what the client still sends is read and dropped, for at most this long or
// this much, before the close: closing with unread data makes the kernel
// reset the connection and throw away answers not yet delivered.
constexpr Duration kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

// "Mon, 02 Jan 2006 15:04:05 GMT", rebuilt once a second per thread.
const std::string& HttpDate() {
  thread_local time_t cached_second = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    gmtime_r(&now, &tm);
    text =
        fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                    kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return text;
}

}  // namespace

Session::Session(HttpServer::Impl& server, Socket socket)
    : srv_(server), stream_(std::move(socket)) {
  boost::system::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
}

Session::~Session() {
  std::lock_guard lock(srv_.mu);
  srv_.sessions.erase(this);
  if (srv_.sessions.empty()) srv_.sessions_done.notify_all();
}

void Session::Start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

void Session::CloseIfIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->reading_ && self->buffer_.size() == 0 && self->parser_ &&
        !self->parser_->got_some()) {
      self->Close();
    }
  });
}

void Session::Abort() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->stop_.request_stop();
    self->Close();
  });
}

void Session::DoRead() {
  if (srv_.shutting_down()) return Close();
  parser_.emplace();
  LimitRequestParser(*parser_);
  if (srv_.options.ReadTimeout > Duration::zero()) {
    stream_.expires_after(srv_.options.ReadTimeout);
  } else {
    stream_.expires_never();
  }
  reading_ = true;
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](boost::system::error_code ec, size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(boost::system::error_code ec) {
  if (ec || parser_->is_done()) return OnRead(ec);
  if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    // No handler reads a body: answer now rather than invite it, and close
    // afterwards since the body never gets read.
    expect_continue_ = true;
    return OnRead(ec);
  }
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](boost::system::error_code e, size_t) { self->OnRead(e); });
}

void Session::OnRead(boost::system::error_code ec) {
  reading_ = false;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return ReplyError(431, "Request Header Fields Too Large");
  }
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return ReplyError(400, "Bad Request");
  }
  if (ec) return Close();

  if (srv_.options.WriteTimeout > Duration::zero()) {
    write_deadline_ = SaturatingAdd(std::chrono::steady_clock::now(), srv_.options.WriteTimeout);
  }
  auto& msg = parser_->get();
  keep_alive_ = msg.keep_alive() && !std::exchange(expect_continue_, false);
  version_ = msg.version();
  req_ = Request{};
  res_.Reset();
  if (!ToRequest(msg, remote_, req_)) return ReplyError(400, "Bad Request");

  if (srv_.blocking && srv_.blocking(req_)) {
    stop_ = std::stop_source();
    req_.Stop = stop_.get_token();
    watching_ = true;
    WatchPeer();
    srv_.Offload([self = shared_from_this()] {
      self->RunHandler();
      asio::post(self->stream_.get_executor(), [self] { self->OnHandled(); });
    });
    return;
  }
  RunHandler();
  Reply();
}

// The chain is expected to catch handler failures itself; should one get
// through anyway, it must not take down an I/O thread.
void Session::RunHandler() {
  try {
    srv_.handler(req_, res_);
  } catch (...) {
    res_.Reset();
    res_.WriteHeader(500);
  }
}

void Session::Reply() {
  if (srv_.options.WriteTimeout > Duration::zero() &&
      std::chrono::steady_clock::now() >= write_deadline_) {
    // The answer is too late to be delivered.
    return Close();
  }
  const bool keep_alive = keep_alive_ && !srv_.shutting_down();
  WriteResponse({.Version = version_,
                 .Status = static_cast<unsigned>(res_.status()),
                 .KeepAlive = keep_alive,
                 .Date = HttpDate()},
                res_.headers(), res_.body(), out_);
  Write(keep_alive);
}

void Session::ReplyError(unsigned status, std::string_view reason) {
  if (srv_.options.WriteTimeout > Duration::zero()) {
    write_deadline_ = SaturatingAdd(std::chrono::steady_clock::now(), srv_.options.WriteTimeout);
  }
  const std::vector<Header> headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  WriteResponse({.Version = 11, .Status = status, .KeepAlive = false, .Date = HttpDate()}, headers,
                fmt::format("{} {}", status, reason), out_);
  Write(false);
}

void Session::Write(bool keep_alive) {
  if (srv_.options.WriteTimeout > Duration::zero()) {
    stream_.expires_at(write_deadline_);
  } else {
    stream_.expires_never();
  }
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this(), keep_alive](boost::system::error_code ec, size_t) {
                      if (ec) return self->Close();
                      if (!keep_alive) return self->Linger();
                      self->DoRead();
                    });
}

// The last answer is written: let it reach the client whole before the
// close (see kLingerTime).
void Session::Linger() {
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  linger_left_ = kLingerBytes;
  stream_.expires_after(kLingerTime);
  buffer_.consume(buffer_.size());
  Discard();
}

void Session::Discard() {
  stream_.async_read_some(buffer_.prepare(16 * 1024),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            // End of stream, the time limit, an error or the byte limit.
                            if (ec || n >= self->linger_left_) return self->Close();
                            self->linger_left_ -= n;
                            self->Discard();
                          });
}

void Session::Close() {
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

}  // namespace marrowgate::api
