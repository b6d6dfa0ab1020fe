/*
 * Runs the server on loopback ports picked by the kernel and drives it over real sockets, with
 * curl for plain requests and raw connections for pipelining, partial requests and disconnects.
 * Fixture tests call StartServer first, which installs quick, large, throwing and blocking routes
 * and records the address to dial. The blocking route waits in a gate shared between the server's
 * handler and the test thread, so a test can act while a request is known to be in progress. Tests
 * outside the fixture build their own server because they need a different handler, callback or
 * address.
 */
#include "api/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/middleware.h"
#include "api/router.h"
#include "base/unique_fd.h"
#include "http_client.h"
#include "tests/support/eventually.h"

namespace marrowgate::api {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::RawConnection;

// A blocking handler that holds its request until released, the client goes
// away, or ten seconds pass.
struct Gate {
  std::mutex Mu;
  // The _any variant is needed because it can wait on a stop token as well as on a predicate.
  std::condition_variable_any Cv;
  bool Open = false;
  // Counts entries and is never lowered, so it does not tell how many requests are inside now.
  int Entered = 0;
  bool SawStop = false;
  // Set after SawStop under the same lock, so a test that has seen Finished through WaitFor can
  // then read SawStop.
  bool Finished = false;

  void Release() {
    std::lock_guard lock(Mu);
    Open = true;
    Cv.notify_all();
  }
  // Announces its entry, then sleeps until one of the three endings. Which one it was is read from
  // the token afterwards, not from the wait's result.
  void Hold(const Request& req) {
    std::unique_lock lock(Mu);
    ++Entered;
    Cv.notify_all();
    // Ten seconds is longer than WaitFor's default of five, so a handler that is never stopped
    // shows up as a failed wait rather than as a late success.
    Cv.wait_for(lock, req.Stop, 10s, [&] { return Open; });
    SawStop = req.Stop.stop_requested();
    Finished = true;
    Cv.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    // The predicate runs with Mu held: it may read the fields directly but must not lock Mu
    // itself.
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, timeout, pred);
  }
};

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(Duration read_timeout = 5s, Duration write_timeout = 10s,
                   size_t max_connections = 0) {
    devnull_ = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    router_.Use(Recoverer(devnull_.get()));
    router_.Handle("GET", "/hello", [](Request&, Response& res) { res.Write("hi"); });
    router_.Handle("GET", "/big",
                   [](Request&, Response& res) { res.Write(std::string(kBigBody, 'b')); });
    router_.Handle("GET", "/throw",
                   [](Request&, Response&) { throw std::runtime_error("handler failed"); });
    // The Blocking flag reaches the server through the IsBlocking callback given to its
    // constructor below.
    router_.Handle("POST", "/hold",
                   [this](Request& req, Response& res) {
                     gate_.Hold(req);
                     res.Write("held");
                   },
                   {.Blocking = true});
    // Port 0 lets the kernel pick a free port, so the address is known only after Listen and is
    // read from LocalAddr.
    server_ = std::make_unique<HttpServer>(
        HttpServerOptions{.Addr = "127.0.0.1:0",
                          .ReadTimeout = read_timeout,
                          .WriteTimeout = write_timeout,
                          .MaxConnections = max_connections},
        router_.Build(), [this](const Request& r) { return router_.IsBlocking(r); });
    ASSERT_TRUE(server_->Listen());
    server_->Serve([this](const Error& e) { serve_error_ = e.Text(); });
    addr_ = server_->LocalAddr();
  }

  // Larger than the socket buffers, so that part of it is still unsent when
  // the server closes.
  static constexpr size_t kBigBody = 411001;

  // Waits until `n` requests are inside the gate.
  void AwaitHeld(int n) {
    ASSERT_TRUE(gate_.WaitFor([&] { return gate_.Entered >= n; })) << "handler never entered";
  }

  // The order of these members matters. They are destroyed in reverse, so the server goes before
  // the gate, the router and the descriptor that its handlers use.
  UniqueFd devnull_;
  Router router_;
  Gate gate_;
  std::unique_ptr<HttpServer> server_;
  std::string addr_;
  std::string serve_error_;
};

// Both requests go out in one send, and the unknown path comes second to show that a 404 does not
// end the connection.
TEST_F(HttpServerTest, ServesPipelinedRequestsOnOneKeptAliveConnection) {
  StartServer();
  auto conn = RawConnection::Dial(addr_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto answers = conn->ReadAnswers(2, 5s);
  ASSERT_TRUE(answers) << answers.error().Text();
  EXPECT_EQ((*answers)[0].Status, 200);
  EXPECT_EQ((*answers)[0].Body, "hi");
  EXPECT_FALSE((*answers)[0].Value("Date").empty());
  EXPECT_EQ((*answers)[1].Status, 404);
  // Still open for a third.
  ASSERT_TRUE(conn->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto third = conn->ReadAnswers(1, 5s);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ((*third)[0].Body, "hi");
}

// On the first connection a body sits between two requests, so the second answer is right only if
// exactly the five bytes "abcde" were skipped; left in place, they would be read as the start of
// the next request line.
TEST_F(HttpServerTest, BodiesAreSkippedAndAnExpectedBodyIsNotInvited) {
  StartServer();
  auto conn = RawConnection::Dial(addr_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(
      "GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde"
      "GET /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto answers = conn->ReadAnswers(2, 5s);
  ASSERT_TRUE(answers) << answers.error().Text();
  EXPECT_EQ((*answers)[1].Body, "hi");

  auto waiting = RawConnection::Dial(addr_);
  ASSERT_TRUE(waiting);
  // The announced body is never sent. The answer must begin with the 200 line, which rules out a
  // 100 Continue before it, and the connection must then close, as the server cannot tell whether
  // the body will still come.
  ASSERT_TRUE(waiting->Send(
      "GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n"));
  bool closed = false;
  const std::string got = waiting->ReadUntilClose(5s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhi")) << got;
  EXPECT_TRUE(closed);
}

// Every case expects an error status followed by an orderly close, and the server must still
// answer others afterwards.
TEST_F(HttpServerTest, MalformedOrOversizedRequestsGetAClearErrorAndTheServerCarriesOn) {
  StartServer();
  const std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\n";
  std::string many_fields;
  // No field here is large, at 23 to 26 bytes each, but together they make 76,890 bytes. This
  // checks a limit on the whole header, not on one field.
  for (int i = 0; i < 3000; ++i) many_fields += "X-Field-" + std::to_string(i) + ": some value\r\n";
  struct Case {
    std::string Name;
    std::string Request;
    std::string StatusLine;
  } cases[] = {
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"not HTTP", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // 65,534 bytes is where a single field no longer fits the parser's field store.
      {"field value of 65534 bytes", head + "X-Big: " + std::string(65534, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field name of 65534 bytes", head + std::string(65534, 'N') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field value far beyond", head + "X-Big: " + std::string(900000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many small fields", head + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"trailer field of 70000 bytes",
       head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: " +
           std::string(70000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case needs a new connection because the server closes it after the error.
    auto conn = RawConnection::Dial(addr_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.Request));
    bool closed = false;
    const std::string got = conn->ReadUntilClose(5s, &closed);
    EXPECT_TRUE(got.starts_with(c.StatusLine)) << got.substr(0, 80);
    EXPECT_TRUE(closed);
    // TCP may discard data the client has not read yet when a reset arrives, so a reset could lose
    // the error answer.
    EXPECT_FALSE(conn->reset()) << "the error answer must not be followed by a reset";
  }
  // The throwing handler is answered by the recovery layer, with status 500 and no body, and the
  // plain request after it shows the same server still working.
  auto thrown = Fetch(addr_, "/throw");
  ASSERT_TRUE(thrown) << thrown.error().Text();
  EXPECT_EQ(thrown->Status, 500);
  EXPECT_EQ(thrown->Body, "");
  auto after = Fetch(addr_, "/hello");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Body, "hi");
}

// The burst holds one large answer, 100 small ones and a malformed request, followed by 5,000
// requests that must stay unanswered.
TEST_F(HttpServerTest, AnswersQueuedBeforeAnErrorAllArriveBeforeAnOrderlyClose) {
  StartServer();
  std::string burst = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < 100; ++i) burst += "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  burst += "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n";
  // Requests behind the bad one are never answered, and the server is still
  // receiving them when it has written its last answer.
  for (int i = 0; i < 5000; ++i) burst += "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  auto conn = RawConnection::Dial(addr_);
  ASSERT_TRUE(conn);
  // Sent from another thread: the client reads its answers while it sends.
  auto sent = std::async(std::launch::async, [&] { return conn->Send(burst); });

  // 1 + 100 + 1 = 102 answers, the last being the 400. Reading here while the other thread sends
  // needs no lock: Send uses just the descriptor, and the buffer belongs to the reading side.
  auto answers = conn->ReadAnswers(102, 10s);
  ASSERT_TRUE(answers) << answers.error().Text().substr(0, 200);
  EXPECT_EQ((*answers)[0].Status, 200);
  EXPECT_EQ((*answers)[0].Body.size(), kBigBody);
  // Pipelined answers carry no identifier, so their position is what ties them to their requests.
  for (int i = 1; i <= 100; ++i) EXPECT_EQ((*answers)[i].Body, "hi") << "answer " << i;
  EXPECT_EQ((*answers)[101].Status, 400);
  EXPECT_EQ((*answers)[101].Value("Connection"), "close");
  bool closed = false;
  // Empty output means that nothing follows the 400.
  EXPECT_EQ(conn->ReadUntilClose(5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(conn->reset());
  // The send must succeed as a whole, so the server has to keep receiving after its last answer
  // instead of closing on unread input.
  const Status st = sent.get();
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(HttpServerTest, ConnectionsBeyondTheBoundGetA503AndFreedSlotsAreReused) {
  StartServer(5s, 10s, /*max_connections=*/3);
  std::vector<RawConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto conn = RawConnection::Dial(addr_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    // An answer proves that this connection was admitted. Without waiting for it, the extra
    // connections below could be dialled before all three slots were taken.
    ASSERT_TRUE(conn->ReadAnswers(1, 5s)) << "connection " << i;
    held.push_back(*std::move(conn));
  }
  for (int i = 0; i < 2; ++i) {
    // The extra connections send nothing, so the 503 must come without a request.
    auto extra = RawConnection::Dial(addr_);
    ASSERT_TRUE(extra);
    bool closed = false;
    EXPECT_THAT(extra->ReadUntilClose(5s, &closed),
                ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_TRUE(closed);
  }
  // The admitted connections are not disturbed by the refusals.
  ASSERT_TRUE(held[0].Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(held[0].ReadAnswers(1, 5s));

  // Destroying the connection closes its socket. The server notices that at some later moment,
  // which is why the next check retries.
  held.pop_back();
  EXPECT_TRUE(marrowgate::testing::Eventually([&] {
    auto a = Fetch(addr_, "/hello");
    return a && a->Status == 200;
  })) << "a closed connection's slot never came back";
}

// Uses a write timeout shorter than the pause between two requests on one connection.
TEST_F(HttpServerTest, ErrorAnswerLaterOnAKeptAliveConnectionGetsItsOwnWriteDeadline) {
  StartServer(/*read_timeout=*/5s, /*write_timeout=*/100ms);
  auto conn = RawConnection::Dial(addr_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(conn->ReadAnswers(1, 5s));
  std::this_thread::sleep_for(200ms);  // the first request's write deadline has passed
  ASSERT_TRUE(conn->Send("GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool closed = false;
  // The pause was 200 ms and the timeout is 100 ms, so a deadline carried over from the first
  // answer would already have passed and the 400 would not arrive.
  EXPECT_THAT(conn->ReadUntilClose(5s, &closed), ::testing::StartsWith("HTTP/1.1 400 Bad Request"));
}

// One client sends nothing and the other stops before the blank line that ends the headers. Both
// are closed without an answer.
TEST_F(HttpServerTest, ReadTimeoutClosesSilentAndSlowClients) {
  StartServer(/*read_timeout=*/200ms);
  auto silent = RawConnection::Dial(addr_);
  auto slow = RawConnection::Dial(addr_);
  ASSERT_TRUE(silent && slow);
  ASSERT_TRUE(slow->Send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
  bool closed = false;
  EXPECT_EQ(silent->ReadUntilClose(5s, &closed), "");
  // An empty result alone could also mean that the five seconds ran out; `closed` tells the two
  // apart.
  EXPECT_TRUE(closed);
  EXPECT_EQ(slow->ReadUntilClose(5s, &closed), "");
  EXPECT_TRUE(closed);
}

// The handler is released after 300 ms against a deadline of 200 ms, so its answer comes too late
// to be sent.
TEST_F(HttpServerTest, AnswerLaterThanTheWriteTimeoutIsNotSentButTheHandlerFinishes) {
  StartServer(/*read_timeout=*/5s, /*write_timeout=*/200ms);
  auto conn = RawConnection::Dial(addr_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  AwaitHeld(1);
  std::this_thread::sleep_for(300ms);  // past the write deadline
  gate_.Release();
  bool closed = false;
  EXPECT_EQ(conn->ReadUntilClose(5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(gate_.WaitFor([&] { return gate_.Finished; }));
  // A missed write deadline does not stop the request's token: the handler ran to its normal end.
  EXPECT_FALSE(gate_.SawStop);
  // Quick answers are unaffected.
  auto quick = Fetch(addr_, "/hello");
  ASSERT_TRUE(quick) << quick.error().Text();
  EXPECT_EQ(quick->Status, 200);
}

// The gate is never released here, so the handler can end in time only through its stop token.
TEST_F(HttpServerTest, ClientGoingAwayStopsABlockingHandler) {
  StartServer();
  auto conn = RawConnection::Dial(addr_);
  ASSERT_TRUE(conn);
  // The body is sent in full, so the client leaves while its request is complete and waiting for
  // the answer.
  ASSERT_TRUE(conn->Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"));
  AwaitHeld(1);
  // A quick request elsewhere is not held up by the blocked one.
  auto quick = Fetch(addr_, "/hello");
  ASSERT_TRUE(quick) << quick.error().Text();
  EXPECT_EQ(quick->Body, "hi");
  conn->Close();
  EXPECT_TRUE(gate_.WaitFor([&] { return gate_.Finished; }));
  EXPECT_TRUE(gate_.SawStop);
}

// One connection has been answered and is idle, the other is held in the gate. Shutdown must treat
// them differently.
TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
  StartServer();
  auto idle = RawConnection::Dial(addr_);
  auto busy = RawConnection::Dial(addr_);
  ASSERT_TRUE(idle && busy);
  ASSERT_TRUE(idle->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle->ReadAnswers(1, 5s));
  ASSERT_TRUE(busy->Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  AwaitHeld(1);

  // Shutdown blocks until the held request is done, so it runs on another thread while this one
  // checks the states in between.
  auto stopped = std::async(std::launch::async, [&] {
    return server_->Shutdown(std::chrono::steady_clock::now() + 10s);
  });
  bool closed = false;
  // Seeing the idle connection close also proves that the shutdown has begun, so the checks that
  // follow do not race with its start.
  EXPECT_EQ(idle->ReadUntilClose(5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout)
      << "returned with a request in progress";
  EXPECT_FALSE(RawConnection::Dial(addr_)) << "still accepting";

  gate_.Release();
  auto answer = busy->ReadAnswers(1, 5s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ((*answer)[0].Body, "held");
  // The request began before the shutdown, but its answer must announce that the connection will
  // not be reused.
  EXPECT_EQ((*answer)[0].Value("Connection"), "close");
  const Status st = stopped.get();
  EXPECT_TRUE(st) << st.error().Text();
  // The left side has to run first, because the call is what sets `closed`.
  EXPECT_TRUE(busy->ReadUntilClose(5s, &closed).empty() && closed);
  // A requested shutdown must not be reported as a serving error.
  EXPECT_EQ(serve_error_, "");
}

// The gate stays closed, so the 100 ms budget is sure to run out with the request still in
// progress.
TEST_F(HttpServerTest, ShutdownReportsTheBudgetRunningOutAndTheDestructorStillEnds) {
  StartServer();
  auto busy = RawConnection::Dial(addr_);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  AwaitHeld(1);
  const Status st = server_->Shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("deadline"));
  // The held handler sees its token stopped when the server goes away.
  server_.reset();
  // These hold right after the reset only if the destructor stops the handler and waits for it to
  // return.
  EXPECT_TRUE(gate_.Finished);
  EXPECT_TRUE(gate_.SawStop);
}

// The handler is passed without a router or recovery layer, so its exception reaches the server
// itself. The counter makes only the first request throw.
TEST(HttpServerGuardTest, AFailureThatEscapesTheChainIsA500AndTheServerCarriesOn) {
  int calls = 0;
  HttpServer server({.Addr = "127.0.0.1:0", .Threads = 1}, [&](Request&, Response& res) {
    if (++calls == 1) throw std::runtime_error("no recovery layer");
    res.Write("fine");
  });
  ASSERT_TRUE(server.Listen());
  server.Serve({});
  auto failed = Fetch(server.LocalAddr(), "/");
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(failed->Status, 500);
  auto next = Fetch(server.LocalAddr(), "/");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Body, "fine");
}

// The exception comes from the callback that decides whether a request blocks, not from a handler.
// The client gets no bytes, just a close, and the error goes to the second callback given to
// Serve.
TEST(HttpServerGuardTest, AnExceptionOutsideTheHandlersEndsOnlyItsConnectionAndIsReported) {
  std::mutex mu;
  std::vector<std::string> reported;
  HttpServer server(
      {.Addr = "127.0.0.1:0", .Threads = 1}, [](Request&, Response& res) { res.Write("fine"); },
      [](const Request& req) -> bool {
        if (req.Path == "/explode") throw std::length_error("field value too large");
        return false;
      });
  ASSERT_TRUE(server.Listen());
  server.Serve({}, [&](const Error& e) {
    // The callback is run by the server while the test thread goes on, so both take the lock
    // around the list.
    std::lock_guard lock(mu);
    reported.push_back(e.Text());
  });
  auto conn = RawConnection::Dial(server.LocalAddr());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /explode HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(conn->ReadUntilClose(5s, &closed), "");
  EXPECT_TRUE(closed);
  for (int i = 0; i < 2; ++i) {
    auto next = Fetch(server.LocalAddr(), "/");
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->Body, "fine");
  }
  std::lock_guard lock(mu);
  // Exactly one entry: the two good requests in between must not have added any.
  EXPECT_THAT(reported, ::testing::ElementsAre(HasSubstr("field value too large")));
}

// Each case must fail in Listen, and shutting down a server that never got a listener must still
// succeed.
TEST(HttpServerListenTest, ListenFailuresAreErrorsAndShutdownWithoutListenerSucceeds) {
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `sa` is still zero, so the kernel assigns one; getsockname below writes it back,
  // giving an address known to be in use.
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // `error` need only occur somewhere in the message. The last address is from a range reserved
  // for documentation, so a test machine is not expected to own it and the bind fails.
  struct Case {
    std::string addr, error;
  } cases[] = {
      {in_use, "listen tcp " + in_use + ": Address already in use"},
      {"127.0.0.1", "missing port in address"},
      {"192.0.2.1:0", "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    HttpServer server({.Addr = c.addr}, [](Request&, Response&) {});
    const Status st = server.Listen();
    ASSERT_FALSE(st) << c.addr;
    EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
    EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s));
  }
}

}  // namespace
}  // namespace marrowgate::api
