// Bytes from a client, through the request parser the server uses (Beast,
// with the server's limits), the target splitting, the middleware chain,
// the router and the handlers, over a small registry and index. No socket:
// the connection's read loop is replaced by feeding the parser directly,
// and the message becomes a Request through the server's own conversion.
#include <boost/asio/buffer.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/handlers.h"
#include "api/http.h"
#include "api/http_request_message.h"
#include "api/reconciler.h"
#include "api/router.h"
#include "api/server.h"
#include "index/index.h"
#include "registry/registry.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace marrowgate;

void Require(bool ok) {
  if (!ok) std::abort();
}

class QuickReconciler final : public api::Reconciler {
 public:
  Status Reconcile(std::stop_token) override {
    // Alternate so both answers of the endpoint are exercised.
    fail_ = !fail_;
    if (fail_) return Fail("lease database unreachable");
    return {};
  }

 private:
  bool fail_ = false;
};

// custs.100 with routes and a neighbour, a QinQ interface with an IPv6
// route, an empty interface; the index holds what the listener would add.
struct World {
  World()
      : Registry("/nonexistent/marrowgate-fuzz/registry.json", Logger(), Clock, Fs),
        Handlers(Registry, Index, Logger(), &Reconciler, std::chrono::steady_clock::now()) {
    Registry.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.0/24", "unicast",
                              {.Src = "", .Gateway = "192.0.2.1", .Metric = 0});
    Registry.AddRouteObserved("custs.100", 100, std::nullopt, "100.64.1.7/32", "unicast",
                              {.Src = "100.64.1.1", .Gateway = "", .Metric = 100});
    const uint8_t ip[] = {100, 64, 1, 7};
    const uint8_t mac[] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    Registry.AddNeighbor("custs.100", 100, std::nullopt, ip, mac, "REACHABLE");
    Registry.AddRouteObserved("custs.100.200", 100, 200, "2001:db8:1::/56", "unicast", {});
    Registry.GetOrCreateInterface("custs.200", 200, std::nullopt);
    (void)Index.AddIP("custs.100", "100.64.1.0/24");
    (void)Index.AddIP("custs.100", "100.64.1.7/32");
    Index.AddMAC("custs.100", "02:00:5e:10:00:01");
    (void)Index.AddIP("custs.100.200", "2001:db8:1::/56");
    api::InstallRoutes(Router, Handlers, Logger());
    Chain = Router.Build();
  }

  SystemClock Clock;
  RealFileSystem Fs;
  registry::Registry Registry;
  index::Index Index;
  QuickReconciler Reconciler;
  api::Handlers Handlers;
  api::Router Router;
  api::Handler Chain;
};

// Parses one request from the front of `in`; how many bytes it used, or
// nullopt when the bytes hold no complete valid request.
std::optional<size_t> Serve(World& world, std::string_view in) {
  api::RequestParser parser;
  api::LimitRequestParser(parser);
  parser.eager(true);
  size_t used = 0;
  beast::error_code ec;
  while (!parser.is_done()) {
    const size_t n = parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      // Everything left was offered: the client sent no more.
      if (n == 0 || used == in.size()) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return std::nullopt;
        break;
      }
      ec = {};
      continue;
    }
    if (ec) return std::nullopt;
    if (n == 0 && !parser.is_done()) return std::nullopt;
  }

  api::Request req;
  api::Response res;
  if (!api::ToRequest(parser.get(), "192.0.2.10:40000", req))
    return used;  // the server answers 400
  (void)world.Router.IsBlocking(req);
  world.Chain(req, res);

  Require(res.status() >= 100 && res.status() <= 599);
  if (res.HeaderValue("Content-Type") == "application/json" && !res.body().empty()) {
    // Every JSON answer is valid JSON (escaping, invalid UTF-8 in paths).
    boost::json::error_code jec;
    (void)boost::json::parse(res.body(), jec);
    Require(!jec);
  }
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Keep-alive: requests follow one another on a connection.
  while (!in.empty()) {
    auto used = Serve(*world, in);
    if (!used || *used == 0) break;
    in.remove_prefix(*used);
  }
  return 0;
}
