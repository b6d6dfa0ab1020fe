// The server's life: listen, start the I/O threads, shut down, and tear
// down. The accept loop, the sessions and the request threads live beside it.
#include "api/http_server.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>
#include <utility>

#include "api/asio_error.h"
#include "api/http_server_impl.h"
#include "api/http_session.h"
#include "api/listen_address.h"

namespace marrowgate::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Counts the CPUs in the affinity mask, so a process pinned to 2 of 16 gets 2. The fallback may
// report 0 when it cannot tell, hence the floor of 1.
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

// Must be called from inside a catch block: the bare throw rethrows the exception being handled,
// and with none it would terminate the process.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Members initialize in declaration order, so `thread_count` reads the stored `options`, not the
// moved-from `o`, and `ioc` exists before the strand, acceptor and timer built on it.
HttpServer::Impl::Impl(HttpServerOptions o, Handler h, BlockingTest b)
    : options(std::move(o)),
      handler(std::move(h)),
      blocking(std::move(b)),
      thread_count(options.Threads > 0 ? options.Threads : AvailableCpus()),
      ioc(thread_count),
      accept_strand(asio::make_strand(ioc)),
      acceptor(accept_strand),
      backoff(accept_strand),
      work(ioc.get_executor()) {}

HttpServer::HttpServer(HttpServerOptions options, Handler handler, BlockingTest blocking)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(blocking))) {}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  s.shutting_down_flag.store(true, std::memory_order_release);
  // Strong references are collected under `mu` but used and released outside it: dropping the last
  // one runs ~Session, which locks `mu` itself.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(s.mu);
    for (auto& [ptr, weak] : s.sessions) {
      if (auto sp = weak.lock()) live.push_back(std::move(sp));
    }
  }
  // Abort only posts to the session's strand, so the I/O threads must still be running here for
  // the stop tokens to fire.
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
    // Swapped out so that the joins happen without `mu`, which a finishing request thread may need
    // to destroy its session.
    std::lock_guard lock(s.mu);
    offloaded.swap(s.offloaded);
  }
  // Destroying each jthread joins it.
  offloaded.clear();
  s.work.reset();
  s.ioc.stop();
  s.io_threads.clear();
}

Status HttpServer::Listen() {
  Impl& s = *impl_;
  auto ep = ResolveListenAddr(s.ioc, s.options.Addr);
  if (!ep) return Wrap(fmt::format("listen tcp {}", s.options.Addr), ep.error());
  const int family = ep->protocol().family();
  // Close-on-exec is set as the socket is created, leaving no gap in which a concurrent fork and
  // exec could inherit it.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Wrap(fmt::format("listen tcp {}", s.options.Addr), ErrnoError(errno));
  error_code ec;
  // From here the acceptor owns `fd`; only if the assignment fails must it be closed by hand.
  s.acceptor.assign(ep->protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Wrap(fmt::format("listen tcp {}", s.options.Addr), AsioError(ec));
  }
  auto fail = [&](const error_code& e) {
    error_code ignored;
    s.acceptor.close(ignored);
    return Wrap(fmt::format("listen tcp {}", s.options.Addr), AsioError(e));
  };
  // With v6_only off, a socket bound to [::] takes IPv4 clients too.
  if (ep->address().is_v6() && ep->address().is_unspecified()) {
    s.acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // Lets a restarted server bind while old connections on the port linger in TIME_WAIT.
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (s.acceptor.bind(*ep, ec); ec) return fail(ec);
  if (s.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  // Asked of the socket, since with port 0 the real port is known only after binding.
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
  // Stored before any thread starts, so the I/O threads can read them without a lock.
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
          // The work guard keeps run() from returning for lack of work; it returns once the
          // destructor stops the context.
          s.ioc.run();
          return;
        } catch (...) {
          if (s.on_connection_error) {
            s.on_connection_error(
                Error(fmt::format("connection failed: {}", DescribeCurrentException())));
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
    // Set before the idle sessions are closed: a busy one sees it in Reply or DoRead and reads no
    // further request.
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
  // A session leaves the map only in its destructor, so references kept here would hold the wait
  // below until the deadline.
  live.clear();
  std::unique_lock lock(s.mu);
  // The wait releases `mu` while sleeping, which lets ~Session erase its entry and notify. Passing
  // the deadline closes nothing by itself; the remaining sessions go on.
  if (!s.sessions_done.wait_until(lock, deadline, [&] { return s.sessions.empty(); })) {
    return Failf("shutdown deadline passed with {} of {} connections still open", s.sessions.size(),
                 started_with);
  }
  return {};
}

}  // namespace marrowgate::api
