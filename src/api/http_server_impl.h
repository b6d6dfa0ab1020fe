// The server's shared state, seen by the accept loop, the sessions and the
// threads of blocking requests. Only the transport's files include it: Asio
// and Beast are heavy to compile, so everything else works on
// api::Request/Response.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/http_server.h"

namespace marrowgate::api {

class Session;

struct HttpServer::Impl {
  Impl(HttpServerOptions o, Handler h, BlockingTest b);

  // The accept loop.
  void Accept();
  void OnAcceptable(const boost::system::error_code& ec);
  void AddSession(int fd);
  // Runs a blocking request's handler on a thread of its own.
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
    std::shared_ptr<std::atomic<bool>> Done;
    std::jthread Thread;
  };
  std::list<OffloadedTask> offloaded;  // guarded by mu
  Duration accept_delay{};

  boost::asio::io_context ioc;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer backoff;
  // Keeps the I/O threads alive while a blocking handler runs with nothing
  // else pending; they end when the destructor stops the context.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::jthread> io_threads;
};

}  // namespace marrowgate::api
