/*
 * Exercises the router, the target parser, the middleware and the JSON writer in process, without
 * opening a socket. MakeRequest turns a method and target into a parsed Request, and Serve runs it
 * through the handler that Build returns and gives back the filled Response. Each router gets its
 * Use and Handle calls first and is built afterwards. Handlers either echo what they matched into
 * the body or store a request field in a local variable, so a test can see what routing and
 * middleware passed on.
 */
#include "api/router.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "api/json.h"
#include "api/middleware.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace marrowgate::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A target that fails to parse is reported against the test but does not end it, so the request
// still comes back. The fixed RemoteAddr is what the RealIP cases expect to see again when no
// header is accepted.
Request MakeRequest(std::string method, std::string_view target, std::vector<Header> headers = {}) {
  Request req;
  req.Method = std::move(method);
  req.Headers = std::move(headers);
  req.RemoteAddr = "192.0.2.1:4000";
  EXPECT_TRUE(ParseTarget(target, req)) << target;
  return req;
}

// The request is taken by value because the chain gets a mutable reference, and middleware may
// rewrite fields such as RequestId and RemoteAddr. An exception that the chain lets through would
// reach the test.
Response Serve(const Handler& chain, Request req) {
  Response res;
  chain(req, res);
  return res;
}

// Each handler answers with its pattern and the parameters it was given.
Handler Echo(std::string name) {
  // The name is captured by copy because the handler outlives this call.
  return [name](Request& req, Response& res) {
    std::string text = name;
    // Builds text such as "iface|name=custs.100", so one body comparison checks both which route
    // won and what its placeholder held.
    for (const auto& [k, v] : req.Params) text += "|" + k + "=" + v;
    res.Write(text);
  };
}

// GET /x/{id} is registered ahead of GET /x/new on purpose: the literal route must win for /x/new
// although it comes later.
Router TableRouter() {
  Router r;
  r.Handle("GET", "/health", Echo("health"));
  r.Handle("GET", "/api/v1/interfaces", Echo("list"));
  r.Handle("GET", "/api/v1/interfaces/{name}", Echo("iface"));
  r.Handle("GET", "/api/v1/interfaces/{name}/routes", Echo("iface-routes"));
  r.Handle("DELETE", "/api/v1/routes/{prefix}", Echo("delete"));
  r.Handle("GET", "/api/v1/lookup/prefix/{prefix}", Echo("prefix"));
  r.Handle("GET", "/x/{id}", Echo("x-param"));
  r.Handle("GET", "/x/new", Echo("x-new"));
  r.Handle("PUT", "/x/new", Echo("x-new-put"));
  return r;
}

TEST(RouterTest, MatchesSegmentsAndPlaceholders) {
  const Router router = TableRouter();
  const Handler chain = router.Build();
  // Escapes are decoded once. In a%252Fb the %25 becomes a percent sign, which leaves a%2Fb as the
  // parameter, and that result is not decoded again into a slash.
  struct Case {
    std::string method, target;
    int Status;
    std::string Body;
  } cases[] = {
      {"GET", "/health", 200, "health"},
      {"GET", "/health?x=1", 200, "health"},
      {"GET", "/api/v1/interfaces/custs.100", 200, "iface|name=custs.100"},
      {"GET", "/api/v1/interfaces/custs.100/routes", 200, "iface-routes|name=custs.100"},
      // An encoded slash keeps the whole value in one segment, still encoded.
      {"GET", "/api/v1/lookup/prefix/10.0.0.0%2F24", 200, "prefix|prefix=10.0.0.0%2F24"},
      {"GET", "/api/v1/lookup/prefix/10.0.0.0%2f24", 200, "prefix|prefix=10.0.0.0%2f24"},
      // Canonically encoded paths route on their decoded form.
      {"GET", "/api/v1/interfaces/a%20b", 200, "iface|name=a b"},
      {"GET", "/api/v1/lookup/prefix/a%252Fb", 200, "prefix|prefix=a%2Fb"},
      {"GET", "/x/new", 200, "x-new"},
      {"GET", "/x/old", 200, "x-param|id=old"},
      {"DELETE", "/api/v1/routes/10.1.2.3", 200, "delete|prefix=10.1.2.3"},
      // A trailing slash is another path; a placeholder needs a non-empty segment.
      {"GET", "/health/", 404, "404 page not found\n"},
      {"GET", "/api/v1/interfaces/", 404, "404 page not found\n"},
      {"GET", "/api/v1/lookup/prefix/10.0.0.0/24", 404, "404 page not found\n"},
      {"GET", "//health", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/HEALTH", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    const Response res = Serve(chain, MakeRequest(c.method, c.target));
    EXPECT_EQ(res.status(), c.Status) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), c.Body) << c.method << " " << c.target;
    // Only the router's own 404 has a content type to check here, as Echo sets none.
    if (c.Status == 404) {
      EXPECT_EQ(res.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// DELETE /x/new fits two patterns, GET /x/{id} and GET plus PUT /x/new. GET must still be listed
// once, followed by PUT.
TEST(RouterTest, WrongMethodGets405WithOneAllowPerMethod) {
  const Router router = TableRouter();
  const Handler chain = router.Build();
  struct Case {
    std::string method, target;
    std::vector<std::string> Allow;
  } cases[] = {
      {"POST", "/health", {"GET"}},
      {"HEAD", "/health", {"GET"}},  // HEAD is not GET
      {"GET", "/api/v1/routes/10.0.0.1", {"DELETE"}},
      {"DELETE", "/x/new", {"GET", "PUT"}},
  };
  for (const auto& c : cases) {
    const Response res = Serve(chain, MakeRequest(c.method, c.target));
    EXPECT_EQ(res.status(), 405) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), "");
    std::vector<std::string> allow;
    // Collects one entry per Allow header, in order. A single joined "GET, PUT" header would give
    // one element and fail the comparison.
    for (const auto& h : res.headers()) {
      if (h.Name == "Allow") allow.push_back(h.Value);
    }
    EXPECT_EQ(allow, c.Allow) << c.method << " " << c.target;
  }
}

// Method and path must both match the blocking route. GET /slow and POST /slow/ match no route at
// all, and the answer for them is false.
TEST(RouterTest, OnlyBlockingRoutesAreReportedBlocking) {
  Router r;
  r.Handle("GET", "/fast", Echo("fast"));
  r.Handle("POST", "/slow", Echo("slow"), {.Blocking = true});
  EXPECT_TRUE(r.IsBlocking(MakeRequest("POST", "/slow")));
  EXPECT_FALSE(r.IsBlocking(MakeRequest("GET", "/slow")));
  EXPECT_FALSE(r.IsBlocking(MakeRequest("GET", "/fast")));
  EXPECT_FALSE(r.IsBlocking(MakeRequest("POST", "/slow/")));
}

TEST(TargetTest, DecodesPathAndQuery) {
  // Two ways for an escape to be malformed: digits that are not hexadecimal, and a target that
  // ends after one digit.
  Request bad;
  EXPECT_FALSE(ParseTarget("/api/v1/interfaces/%zz", bad));
  EXPECT_FALSE(ParseTarget("/a%2", bad));

  // In the query a plus sign becomes a space and %41 becomes A, while RawQuery, checked below,
  // holds the part after the question mark.
  const Request req = MakeRequest("GET", "/api/v1/routes?interface=a+b&interface=second&x=%41");
  EXPECT_EQ(req.Path, "/api/v1/routes");
  EXPECT_EQ(req.Query("interface"), "a b");  // first value only
  EXPECT_EQ(req.Query("x"), "A");
  EXPECT_EQ(req.Query("missing"), "");
  // Pairs with a semicolon or a malformed escape are skipped.
  EXPECT_EQ(MakeRequest("GET", "/r?pattern=a;b&pattern=c").Query("pattern"), "c");
  EXPECT_EQ(MakeRequest("GET", "/r?pattern=%zz&pattern=d").Query("pattern"), "d");
  EXPECT_EQ(MakeRequest("GET", "/r?pattern=[").Query("pattern"), "[");

  // With an absolute target, scheme, host and port are dropped, so routing sees the same path as
  // for the short form.
  const Request absolute = MakeRequest("GET", "http://example.test:8080/health?a=1");
  EXPECT_EQ(absolute.Path, "/health");
  EXPECT_EQ(absolute.RawQuery, "a=1");
}

TEST(MiddlewareTest, RequestIdComesFromHeaderOrIsGenerated) {
  std::vector<std::string> seen;
  Router r;
  r.Use(RequestID());
  // The lambda holds a reference to seen, which is declared before the router and the chain and so
  // outlives both.
  r.Handle("GET", "/", [&](Request& req, Response&) { seen.push_back(req.RequestId); });
  const Handler chain = r.Build();
  Serve(chain, MakeRequest("GET", "/", {{"X-Request-Id", "abc-123"}}));
  // An empty header counts as a missing one: this request must get a generated id, just like the
  // next one.
  Serve(chain, MakeRequest("GET", "/", {{"X-Request-Id", ""}}));
  Serve(chain, MakeRequest("GET", "/"));
  // Fatal, because the lines below index into the vector.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "abc-123");
  EXPECT_FALSE(seen[1].empty());
  EXPECT_FALSE(seen[2].empty());
  EXPECT_NE(seen[1], seen[2]);
}

TEST(MiddlewareTest, RealIpTakesTheFirstForwardingHeaderWhenValid) {
  std::string remote;
  Router r;
  r.Use(RealIP());
  r.Handle("GET", "/", [&](Request& req, Response&) { remote = req.RemoteAddr; });
  const Handler chain = r.Build();
  struct Case {
    std::vector<Header> Headers;
    std::string Want;
  } cases[] = {
      {{}, "192.0.2.1:4000"},
      {{{"True-Client-IP", "198.51.100.7"}, {"X-Real-IP", "198.51.100.8"}}, "198.51.100.7"},
      {{{"X-Real-IP", "2001:db8::5"}}, "2001:db8::5"},
      {{{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}, "203.0.113.9"},
      // An invalid first choice does not fall through to the next header.
      {{{"True-Client-IP", "not-an-ip"}, {"X-Real-IP", "198.51.100.8"}}, "192.0.2.1:4000"},
      {{{"X-Forwarded-For", " 203.0.113.9"}}, "192.0.2.1:4000"},
      {{{"X-Real-IP", "fe80::1%eth0"}}, "192.0.2.1:4000"},
  };
  for (const auto& c : cases) {
    Serve(chain, MakeRequest("GET", "/", c.Headers));
    EXPECT_EQ(remote, c.Want);
  }
}

TEST(MiddlewareTest, RecoveryAnswers500AndSkipsTheRequestRecord) {
  int fds[2];
  // Non-blocking, so the read further down fails at once instead of hanging if Recoverer wrote
  // nothing to the pipe.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd rd(fds[0]), wr(fds[1]);
  auto sink = std::make_shared<MemoryLogSink>();
  Router r;
  r.Use(RequestID());
  r.Use(RealIP());
  r.Use(Recoverer(wr.get()));
  // RequestLogger is added after Recoverer, so the exception passes through it before it is turned
  // into a 500. That is why no "http request" record is expected for the failed request.
  r.Use(RequestLogger(Logger(sink, LogLevel::kDebug)));
  r.Handle("GET", "/boom", [](Request&, Response& res) {
    // A header and half a body are set before the throw, to show that the 500 discards what the
    // handler had already written.
    res.SetHeader("X-Partial", "1");
    res.Write("half");
    throw std::out_of_range("index 7 past the end");
  });
  r.Handle("GET", "/ok", [](Request&, Response& res) { res.WriteHeader(204); });
  const Handler chain = r.Build();

  const Response boom = Serve(chain, MakeRequest("GET", "/boom"));
  EXPECT_EQ(boom.status(), 500);
  EXPECT_EQ(boom.body(), "");
  EXPECT_EQ(boom.HeaderValue("X-Partial"), "");
  char buf[8192] = {};
  // Reading one byte less than the zeroed buffer holds keeps a terminator for the std::string
  // below.
  const ssize_t n = ::read(rd.get(), buf, sizeof(buf) - 1);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf), HasSubstr("index 7 past the end"));
  EXPECT_TRUE(sink->WithMessage("http request").empty());

  // An upgrade request is not forced to 500.
  const Response upgrade = Serve(chain, MakeRequest("GET", "/boom", {{"Connection", "Upgrade"}}));
  EXPECT_FALSE(upgrade.header_written());

  // Every answered request is recorded, the router's own 404 included.
  Serve(chain, MakeRequest("GET", "/ok?q=1"));
  Serve(chain, MakeRequest("GET", "/nowhere"));
  const auto lines = sink->WithMessage("http request");
  // Two records for four requests: both calls to /boom threw and left none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=DEBUG"));
  EXPECT_THAT(lines[0], HasSubstr("method=GET path=/ok status=204 duration="));
  EXPECT_THAT(lines[1], HasSubstr("path=/nowhere status=404"));
}

TEST(JsonTest, WritesCompactJsonAndANewlineOrNothingWhenAValueCannotBeWritten) {
  Response res;
  WriteJSON(res, 201, [](JsonBody& j) {
    j.BeginObject();
    j.Key("s");
    j.String("<a>&");
    j.Key("list");
    j.BeginArray();
    j.Null();
    // The arguments are seconds, nanoseconds and the zone offset in seconds. 1700000000 is
    // 22:13:20 UTC, so an offset of 3600 prints 23:13:20+01:00, and 500000000 nanoseconds print as
    // .5 without trailing zeros.
    j.TimeValue(Time::FromUnix(1700000000, 500000000, 3600));
    // A default Time is written as year 1, not as null.
    j.TimeValue(Time());
    j.EndArray();
    j.EndObject();
  });
  EXPECT_EQ(res.status(), 201);
  EXPECT_EQ(res.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(
      res.body(),
      R"({"s":"\u003ca\u003e\u0026","list":[null,"2023-11-14T23:13:20.5+01:00","0001-01-01T00:00:00Z"]})"
      "\n");

  Response bad;
  // The object is already open when the time fails, yet the body must stay empty: no partial JSON
  // gets out. The status is kept at 200.
  WriteJSON(bad, 200, [](JsonBody& j) {
    j.BeginObject();
    j.Key("t");
    j.TimeValue(Time::FromUnix(253402300800, 0));  // year 10000
    j.EndObject();
  });
  EXPECT_EQ(bad.status(), 200);
  EXPECT_EQ(bad.body(), "");
}

}  // namespace
}  // namespace marrowgate::api
