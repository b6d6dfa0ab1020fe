#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/http.h"
#include "base/error.h"
#include "base/time.h"

namespace marrowgate::api {

struct HttpServerOptions {
  // "host:port"; an empty host listens on every address, port 0 lets the
  // kernel choose.
  std::string Addr;
  // Bounds waiting for and reading one request (so also idle keep-alive); 0: none.
  Duration ReadTimeout{};
  // From the end of reading a request to the end of writing its answer; an
  // answer not ready by then is not sent and the connection closes. 0: none.
  Duration WriteTimeout{};
  // I/O threads; 0: as many as the CPUs this process may run on.
  int Threads = 0;
  // Connections served at once; one more is answered 503 and closed at
  // once, so clients cannot use up the process's descriptors. 0: no bound.
  size_t MaxConnections = 0;
};

// HTTP/1.1 server with keep-alive. Handlers run on the I/O threads, except
// requests for which `blocking` answers true: those run on a thread of their
// own and see their Request::stop token stopped when the client goes away.
class HttpServer {
 public:
  using BlockingTest = std::function<bool(const Request&)>;
  using ErrorReport = std::function<void(const Error&)>;

  HttpServer(HttpServerOptions options, Handler handler, BlockingTest blocking = {});
  // Closes every connection, stops the blocking handlers' tokens and joins
  // all threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens.
  Status Listen();
  // The bound address ("127.0.0.1:43121", "[::1]:8080"); empty before Listen.
  std::string LocalAddr() const;
  // Starts accepting and serving on the I/O threads and returns at once.
  // `on_error` hears of a failure that ends accepting; `on_connection_error`
  // of an unexpected failure that ended one connection (the others go on).
  void Serve(ErrorReport on_error, ErrorReport on_connection_error = {});
  // Stops accepting, closes idle connections and waits until the others have
  // finished their request, at most until `deadline`. Success when nothing
  // was ever listening.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Defined beside the transport; public only so its connection type can name it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrowgate::api
