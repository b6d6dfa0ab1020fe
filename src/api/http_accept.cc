// The accept loop: takes every pending connection, refuses those over the
// bound, and backs off while the process is out of descriptors or memory.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <cerrno>
#include <string_view>

#include "api/asio_error.h"
#include "api/http_session.h"

namespace marrowgate::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

bool TemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
         err == EINTR || err == EPROTO || err == EPERM;
}

}  // namespace

void HttpServer::Impl::Accept() {
  acceptor.async_wait(
      tcp::acceptor::wait_read,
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
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accept_delay = Duration::zero();
      AddSession(fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (TemporaryAcceptError(err)) {
      // Out of descriptors or memory for now: back off as Go's server does.
      accept_delay =
          accept_delay == Duration::zero() ? std::chrono::milliseconds(5) : accept_delay * 2;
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
  if (options.MaxConnections > 0) {
    // A session leaves the map as it ends, with its socket, so the map
    // counts the descriptors that connections hold. Only this strand adds.
    std::unique_lock lock(mu);
    if (sessions.size() >= options.MaxConnections) {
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

}  // namespace marrowgate::api
