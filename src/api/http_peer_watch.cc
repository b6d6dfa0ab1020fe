// Peer watching: while a blocking request runs on its own thread, the
// connection is watched so that the handler's stop token fires when the
// client goes away.
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>

#include "api/http_session.h"

namespace marrowgate::api {

using tcp = boost::asio::ip::tcp;

// While a blocking handler runs, notices the client closing its side.
void Session::WatchPeer() {
  stream_.socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec || !self->watching_) return;
        char c;
        const ssize_t n =
            ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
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

void Session::OnHandled() {
  if (watching_) {
    watching_ = false;
    boost::system::error_code ec;
    stream_.socket().cancel(ec);
  }
  Reply();
}

}  // namespace marrowgate::api
