// The only translation unit that includes Boost.Beast and Boost.Asio: they
// are heavy to compile, so everything else works on api::Request/Response.
#include "api/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace marrowgate::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

// The request line and header fields together; more is answered 431. It
// must stay below 65,534: Beast stores a field's size in 16 bits and throws
// for a longer name or value, so a single field must never get that far.
constexpr uint32_t kHeaderLimit = 32 * 1024;
// Unparsed bytes held per connection. Only what the header limit does not
// cover can grow up to it (chunked-body trailer fields, chunk extensions),
// and it keeps those below the field-size edge as well.
constexpr size_t kReadBufferLimit = 48 * 1024;
// After the last answer on a connection the sending side is shut down and
// what the client still sends is read and dropped, for at most this long or
// this much, before the close: closing with unread data makes the kernel
// reset the connection and throw away answers not yet delivered.
constexpr Duration kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

// Request bodies are read (to keep the connection in step) and dropped: no
// handler reads one.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool kIsRequest, class Fields>
    reader(http::header<kIsRequest, Fields>&, value_type&) {}
    void init(const boost::optional<uint64_t>&, error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using RequestParser = http::request_parser<DiscardBody>;
using Executor = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;

int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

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
    text = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return text;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

Error AsioError(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoError(ec.value());
  return Error(ec.message());
}

// Splits "host:port" ("[v6]:port" for IPv6 literals).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", addr);
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Failf("address {}: missing ']' in address", addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Failf("address {}: too many colons in address", addr);
  }
  return std::pair{std::string(host), std::string(port)};
}

// Where to listen: every address for an empty host, else the first address
// the host resolves to (IPv4 preferred, as for a name like localhost).
Result<tcp::endpoint> ResolveListenAddr(asio::io_context& ioc, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  auto& [host, port] = *hp;
  tcp::resolver resolver(ioc);
  error_code ec;
  // No address_configured: a host with nothing but loopback (a fresh
  // namespace, a router before its uplink is up) must still listen there.
  auto flags = tcp::resolver::passive;
  if (host.empty()) {
    auto results = resolver.resolve(tcp::v6(), "", port, flags, ec);
    if (!ec && !results.empty()) return tcp::endpoint(tcp::v6(), results.begin()->endpoint().port());
    results = resolver.resolve(tcp::v4(), "", port, flags, ec);
    if (ec) return Wrap(fmt::format("resolving {}", addr), AsioError(ec));
    return tcp::endpoint(tcp::v4(), results.begin()->endpoint().port());
  }
  auto results = resolver.resolve(host, port, flags, ec);
  if (ec || results.empty()) {
    return Wrap(fmt::format("resolving {}", addr), ec ? AsioError(ec) : Error("no addresses"));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

// A connection over the bound costs one send and a close: no session, no
// buffers. A short answer tells the client why rather than leaving it with a
// bare close.
void Refuse(int fd) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 28\r\n"
      "Connection: close\r\n"
      "\r\n"
      "503 too many API connections";
  // What has already arrived is dropped so that the close does not reset
  // the answer away; a few reads at most, never a wait.
  char discard[4096];
  for (int i = 0; i < 4 && ::recv(fd, discard, sizeof(discard), MSG_DONTWAIT) > 0; ++i) {
  }
  (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool TemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
         err == EINTR || err == EPROTO || err == EPERM;
}

}  // namespace

class Session;

struct HttpServer::Impl {
  Impl(HttpServerOptions o, Handler h, BlockingTest b)
      : options(std::move(o)),
        handler(std::move(h)),
        blocking(std::move(b)),
        thread_count(options.threads > 0 ? options.threads : AvailableCpus()),
        ioc(thread_count),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand),
        backoff(accept_strand),
        work(ioc.get_executor()) {}

  void Accept();
  void OnAcceptable(const error_code& ec);
  void AddSession(int fd);
  void Offload(std::function<void()> work);
  bool shutting_down() const { return shutting_down_flag.load(std::memory_order_acquire); }

  const HttpServerOptions options;
  const Handler handler;
  const BlockingTest blocking;
  const int thread_count;
  ErrorReport on_error;
  ErrorReport on_connection_error;

  // Declared before the I/O context: sessions that the context still holds
  // when it is destroyed deregister here.
  std::mutex mu;
  std::condition_variable sessions_done;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::atomic<bool> shutting_down_flag{false};
  bool listening = false;
  std::string local_addr;
  struct OffloadedTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<OffloadedTask> offloaded;  // guarded by mu
  Duration accept_delay{};

  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Keeps the I/O threads alive while a blocking handler runs with nothing
  // else pending; they end when the destructor stops the context.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::jthread> io_threads;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, Socket socket) : srv_(server), stream_(std::move(socket)) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  ~Session() {
    std::lock_guard lock(srv_.mu);
    srv_.sessions.erase(this);
    if (srv_.sessions.empty()) srv_.sessions_done.notify_all();
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  // Closes the connection if it is waiting for a request of which nothing
  // has arrived yet.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->reading_ && self->buffer_.size() == 0 && self->parser_ && !self->parser_->got_some()) {
        self->Close();
      }
    });
  }

  // For the server's destructor: whatever the session is doing ends.
  void Abort() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stop_.request_stop();
      self->Close();
    });
  }

 private:
  void DoRead() {
    if (srv_.shutting_down()) return Close();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    if (srv_.options.read_timeout > Duration::zero()) {
      stream_.expires_after(srv_.options.read_timeout);
    } else {
      stream_.expires_never();
    }
    reading_ = true;
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec || parser_->is_done()) return OnRead(ec);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // No handler reads a body: answer now rather than invite it, and close
      // afterwards since the body never gets read.
      expect_continue_ = true;
      return OnRead(ec);
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code e, size_t) { self->OnRead(e); });
  }

  void OnRead(error_code ec) {
    reading_ = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return ReplyError(431, "Request Header Fields Too Large");
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return ReplyError(400, "Bad Request");
    }
    if (ec) return Close();

    if (srv_.options.write_timeout > Duration::zero()) {
      write_deadline_ = SaturatingAdd(std::chrono::steady_clock::now(), srv_.options.write_timeout);
    }
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive() && !std::exchange(expect_continue_, false);
    version_ = msg.version();
    req_ = Request{};
    res_.Reset();
    req_.method = std::string(msg.method_string());
    req_.remote_addr = remote_;
    req_.headers.reserve(8);
    for (const auto& field : msg) {
      req_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    if (!ParseTarget(msg.target(), req_)) return ReplyError(400, "Bad Request");

    if (srv_.blocking && srv_.blocking(req_)) {
      stop_ = std::stop_source();
      req_.stop = stop_.get_token();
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
  void RunHandler() {
    try {
      srv_.handler(req_, res_);
    } catch (...) {
      res_.Reset();
      res_.WriteHeader(500);
    }
  }

  // While a blocking handler runs, notices the client closing its side.
  void WatchPeer() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || !self->watching_) return;
      char c;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        self->watching_ = false;  // the next request is arriving; the client is still there
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->watching_ = false;
        self->stop_.request_stop();
      } else {
        self->WatchPeer();
      }
    });
  }

  void OnHandled() {
    if (watching_) {
      watching_ = false;
      error_code ec;
      stream_.socket().cancel(ec);
    }
    Reply();
  }

  void Reply() {
    if (srv_.options.write_timeout > Duration::zero() && std::chrono::steady_clock::now() >= write_deadline_) {
      // The answer is too late to be delivered.
      return Close();
    }
    const bool keep_alive = keep_alive_ && !srv_.shutting_down();
    Serialize(version_, static_cast<unsigned>(res_.status()), res_.headers(), res_.body(), keep_alive);
    Write(keep_alive);
  }

  void ReplyError(unsigned status, std::string_view reason) {
    if (srv_.options.write_timeout > Duration::zero()) {
      write_deadline_ = SaturatingAdd(std::chrono::steady_clock::now(), srv_.options.write_timeout);
    }
    const std::vector<Header> headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    Serialize(11, status, headers, fmt::format("{} {}", status, reason), false);
    Write(false);
  }

  // The whole answer in one buffer: cheaper than a field container and its
  // serializer for the few headers the handlers set.
  void Serialize(unsigned version, unsigned status, const std::vector<Header>& headers, std::string_view body,
                 bool keep_alive) {
    out_.clear();
    auto it = std::back_inserter(out_);
    fmt::format_to(it, "HTTP/1.{} {} ", version == 10 ? 0 : 1, status);
    out_.append(http::obsolete_reason(http::int_to_status(status)));
    out_.append("\r\n");
    bool has_date = false;
    for (const auto& h : headers) {
      out_.append(h.name).append(": ").append(h.value).append("\r\n");
      has_date = has_date || beast::iequals(h.name, "Date");
    }
    if (!has_date) out_.append("Date: ").append(HttpDate()).append("\r\n");
    if (status >= 200 && status != 204 && status != 304) fmt::format_to(it, "Content-Length: {}\r\n", body.size());
    if (version == 10 && keep_alive) out_.append("Connection: keep-alive\r\n");
    if (version != 10 && !keep_alive) out_.append("Connection: close\r\n");
    out_.append("\r\n");
    out_.append(body);
  }

  void Write(bool keep_alive) {
    if (srv_.options.write_timeout > Duration::zero()) {
      stream_.expires_at(write_deadline_);
    } else {
      stream_.expires_never();
    }
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this(), keep_alive](error_code ec, size_t) {
      if (ec) return self->Close();
      if (!keep_alive) return self->Linger();
      self->DoRead();
    });
  }

  // The last answer is written: let it reach the client whole before the
  // close (see kLingerTime).
  void Linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    linger_left_ = kLingerBytes;
    stream_.expires_after(kLingerTime);
    buffer_.consume(buffer_.size());
    Discard();
  }

  void Discard() {
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](error_code ec, size_t n) {
      // End of stream, the time limit, an error or the byte limit.
      if (ec || n >= self->linger_left_) return self->Close();
      self->linger_left_ -= n;
      self->Discard();
    });
  }

  void Close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  HttpServer::Impl& srv_;
  Stream stream_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<RequestParser> parser_;
  std::string out_;
  Request req_;
  Response res_;
  std::string remote_;
  std::stop_source stop_{std::nostopstate};
  SteadyTime write_deadline_{};
  size_t linger_left_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool reading_ = false;
  bool expect_continue_ = false;
  bool watching_ = false;
};

void HttpServer::Impl::Accept() {
  acceptor.async_wait(tcp::acceptor::wait_read,
                      asio::bind_executor(accept_strand, [this](error_code ec) { OnAcceptable(ec); }));
}

void HttpServer::Impl::OnAcceptable(const error_code& ec) {
  if (shutting_down() || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (on_error) on_error(Wrap("accepting connections", AsioError(ec)).error());
    return;
  }
  // accept4 rather than the acceptor's accept: the socket must not leak into
  // child processes.
  while (true) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accept_delay = Duration::zero();
      AddSession(fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (TemporaryAcceptError(err)) {
      // Out of descriptors or memory for now: back off as Go's server does.
      accept_delay = accept_delay == Duration::zero() ? std::chrono::milliseconds(5) : accept_delay * 2;
      accept_delay = std::min<Duration>(accept_delay, std::chrono::seconds(1));
      backoff.expires_after(accept_delay);
      backoff.async_wait([this](error_code e) {
        if (!e) Accept();
      });
      return;
    }
    if (on_error) on_error(Wrap("accepting connections", ErrnoError(err)).error());
    return;
  }
  Accept();
}

void HttpServer::Impl::AddSession(int fd) {
  if (options.max_connections > 0) {
    // A session leaves the map as it ends, with its socket, so the map
    // counts the descriptors that connections hold. Only this strand adds.
    std::unique_lock lock(mu);
    if (sessions.size() >= options.max_connections) {
      lock.unlock();
      Refuse(fd);
      return;
    }
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Socket socket(asio::make_strand(ioc));
  error_code ec;
  socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto session = std::make_shared<Session>(*this, std::move(socket));
  {
    std::lock_guard lock(mu);
    sessions.emplace(session.get(), session);
  }
  session->Start();
}

void HttpServer::Impl::Offload(std::function<void()> task) {
  std::lock_guard lock(mu);
  // Threads of finished tasks are joined here, which takes no time.
  std::erase_if(offloaded, [](const OffloadedTask& t) { return t.done->load(std::memory_order_acquire); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  offloaded.push_back({done, std::jthread([task = std::move(task), done]() mutable {
                         task();
                         // Dropped before the mark: it may end the session,
                         // whose destructor takes mu, which the reaper holds.
                         task = nullptr;
                         done->store(true, std::memory_order_release);
                       })});
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler, BlockingTest blocking)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(blocking))) {}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  s.shutting_down_flag.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(s.mu);
    for (auto& [ptr, weak] : s.sessions) {
      if (auto sp = weak.lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& sp : live) sp->Abort();
  live.clear();
  asio::post(s.accept_strand, [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.backoff.cancel();
  });
  // Blocking handlers have been told to stop; wait for them, then for the
  // I/O threads. Sessions still queued in the context go with it.
  std::list<Impl::OffloadedTask> offloaded;
  {
    std::lock_guard lock(s.mu);
    offloaded.swap(s.offloaded);
  }
  offloaded.clear();
  s.work.reset();
  s.ioc.stop();
  s.io_threads.clear();
}

Status HttpServer::Listen() {
  Impl& s = *impl_;
  auto ep = ResolveListenAddr(s.ioc, s.options.addr);
  if (!ep) return Wrap(fmt::format("listen tcp {}", s.options.addr), ep.error());
  const int family = ep->protocol().family();
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Wrap(fmt::format("listen tcp {}", s.options.addr), ErrnoError(errno));
  error_code ec;
  s.acceptor.assign(ep->protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Wrap(fmt::format("listen tcp {}", s.options.addr), AsioError(ec));
  }
  auto fail = [&](const error_code& e) {
    error_code ignored;
    s.acceptor.close(ignored);
    return Wrap(fmt::format("listen tcp {}", s.options.addr), AsioError(e));
  };
  if (ep->address().is_v6() && ep->address().is_unspecified()) {
    s.acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (s.acceptor.bind(*ep, ec); ec) return fail(ec);
  if (s.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  auto local = s.acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  std::lock_guard lock(s.mu);
  s.listening = true;
  s.local_addr = EndpointText(local);
  return {};
}

std::string HttpServer::LocalAddr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local_addr;
}

void HttpServer::Serve(ErrorReport on_error, ErrorReport on_connection_error) {
  Impl& s = *impl_;
  s.on_error = std::move(on_error);
  s.on_connection_error = std::move(on_connection_error);
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  for (int i = 0; i < s.thread_count; ++i) {
    s.io_threads.emplace_back([&s] {
      // An exception out of a connection's code (ours or Beast's) unwinds
      // that connection's handler, which owns the session: the connection
      // closes, and the thread goes back to serving the others.
      while (true) {
        try {
          s.ioc.run();
          return;
        } catch (...) {
          if (s.on_connection_error) {
            s.on_connection_error(Error(fmt::format("connection failed: {}", DescribeCurrentException())));
          }
        }
      }
    });
  }
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(s.mu);
    if (!s.listening) return {};
    s.shutting_down_flag.store(true, std::memory_order_release);
    for (auto& [ptr, weak] : s.sessions) {
      if (auto sp = weak.lock()) live.push_back(std::move(sp));
    }
  }
  asio::post(s.accept_strand, [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.backoff.cancel();
  });
  // Busy connections close themselves after their answer.
  for (auto& sp : live) sp->CloseIfIdle();
  const size_t started_with = live.size();
  live.clear();
  std::unique_lock lock(s.mu);
  if (!s.sessions_done.wait_until(lock, deadline, [&] { return s.sessions.empty(); })) {
    return Failf("shutdown deadline passed with {} of {} connections still open", s.sessions.size(), started_with);
  }
  return {};
}

}  // namespace marrowgate::api
