/*
 * Runs a real API server on a loopback port and compares its HTTP answers, often byte for byte,
 * with what the registry and the index were given. In the ApiServerTest fixture, Populate fills
 * both stores, Start builds the server and learns its port, and Get sends a request.
 * Configuration, metrics and reconciler must be settled before the server starts, while registry
 * contents may change later and show up in the next answer. FakeReconciler shares its mutex and
 * condition variable with the test, so a call can be held open. The last two tests call helper
 * functions directly, without a server.
 */
#include "api/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "base/unique_fd.h"
#include "config/config.h"
#include "http_client.h"
#include "index/index.h"
#include "registry/registry.h"

namespace marrowgate::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using ::testing::ElementsAre;
using testing::Fetch;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Freezes the registry's time, so created_at, last_seen and marked_deleted_at all come out as one
// known instant and whole JSON bodies can be compared as literals.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time Now() const override { return t_; }

 private:
  Time t_;
};

const Time kT0 = Time::FromUnix(1767225600, 0, 0);  // 2026-01-01T00:00:00Z

// Stands in for the real reconciliation. A call is counted, then waits while hold is set, and then
// returns failure as its error, or success if that text is empty.
class FakeReconciler final : public Reconciler {
 public:
  Status Reconcile(std::stop_token stop) override {
    std::unique_lock lock(mu);
    ++calls;
    // Wakes a test that waits on the same condition variable for calls to change.
    cv.notify_all();
    // Ends when hold is cleared or when a stop is requested, whichever comes first; either way the
    // result below is returned. The overload with a stop token exists only on
    // condition_variable_any, which is why cv has that type.
    cv.wait(lock, stop, [&] { return !hold; });
    if (!failure.empty()) return Fail(failure);
    return {};
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    // Wakes every waiter, since the test and a held Reconcile may both be waiting on cv for
    // different conditions.
    cv.notify_all();
  }
  // The text stays in force for later calls until it is replaced; an empty text restores success.
  void FailWith(std::string text) {
    std::lock_guard lock(mu);
    failure = std::move(text);
  }

  // Guards calls, hold and failure. It is public because tests lock it themselves to wait on cv or
  // to read calls.
  std::mutex mu;
  std::condition_variable_any cv;
  int calls = 0;
  bool hold = false;
  std::string failure;
};

// Member order matters here: the registry_ initializer uses dir_, logger_, clock_ and fs_, so
// those are declared ahead of it. The directory is only named, not created, and a test that needs
// a state file must create it first.
class ApiServerTest : public ::testing::Test {
 protected:
  ApiServerTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("api-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))),
        sink_(std::make_shared<MemoryLogSink>()),
        logger_(sink_, LogLevel::kDebug),
        clock_(kT0),
        registry_((dir_ / "registry.json").string(), logger_, clock_, fs_) {
    config_ = config::Default();
    config_.APIEnabled = true;
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
    config_.APIListen = "127.0.0.1:0";
  }
  ~ApiServerTest() override {
    // The server goes first because it was built on registry_, index_ and logger_, which are
    // destroyed after this body.
    server_.reset();
    // Does nothing if the test never caused the directory to be created.
    std::filesystem::remove_all(dir_);
  }

  // Takes config_ as it is now, so changes to it must come before. Without a reconciler the
  // reconcile endpoint answers 501. The fatal check at the end leaves only this helper, not the
  // calling test.
  void Start(Reconciler* reconciler = nullptr,
             std::shared_ptr<metrics::Registry> metrics = nullptr) {
    server_ = NewServer(config_, registry_, index_, logger_, reconciler);
    // Handed over before the server starts, so the first request is already counted.
    if (metrics) server_->SetMetrics(std::move(metrics));
    server_->Start();
    // The bound address with the port the kernel chose; config_ still says port 0.
    addr_ = server_->ListenAddr();
    ASSERT_FALSE(addr_.empty());
  }

  // A failed transfer is recorded as a test failure and yields a default Answer, so callers can go
  // on comparing without checking for an error.
  Answer Get(const std::string& target, const std::string& method = "GET") {
    auto a = Fetch(addr_, target, method);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : Answer{};
  }

  // custs.100 with two routes and a neighbour; custs.100.200 (QinQ) with one
  // route; custs.200 empty. The index holds what the listener would add.
  void Populate() {
    // An empty source or gateway and a metric of 0 are left out of the JSON, so this route shows
    // only its gateway and the next one only source and metric.
    registry_.AddRouteObserved("custs.100", 100, std::nullopt, "10.1.2.0/24", "unicast",
                               {.Src = "", .Gateway = "192.0.2.1", .Metric = 0});
    registry_.AddRouteObserved("custs.100", 100, std::nullopt, "10.1.2.7/32", "unicast",
                               {.Src = "10.1.2.1", .Gateway = "", .Metric = 100});
    const uint8_t ip[] = {10, 1, 2, 7};
    const uint8_t mac[] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    registry_.AddNeighbor("custs.100", 100, std::nullopt, ip, mac, "REACHABLE");
    registry_.AddRouteObserved("custs.100.200", 100, 200, "2001:db8:1::/56", "unicast", {});
    registry_.GetOrCreateInterface("custs.200", 200, std::nullopt);
    ASSERT_TRUE(index_.AddIP("custs.100", "10.1.2.0/24"));
    ASSERT_TRUE(index_.AddIP("custs.100", "10.1.2.7/32"));
    // The neighbour's address without a length, next to the /32 of the route. Both count as one
    // prefix: the stats test expects two IPv4 prefixes in total.
    ASSERT_TRUE(index_.AddIP("custs.100", "10.1.2.7"));
    index_.AddMAC("custs.100", "02:00:5e:10:00:01");
    ASSERT_TRUE(index_.AddIP("custs.100.200", "2001:db8:1::/56"));
    // The same MAC on a second interface, in the index only. A MAC lookup therefore lists two
    // interfaces, while the registry still counts no neighbour for custs.100.200.
    index_.AddMAC("custs.100.200", "02:00:5e:10:00:01");
  }

  // Together with the process id this gives each fixture object its own directory, within one run
  // and across parallel ones.
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::shared_ptr<MemoryLogSink> sink_;
  Logger logger_;
  FixedClock clock_;
  RealFileSystem fs_;
  config::Config config_;
  registry::Registry registry_;
  index::Index index_;
  std::unique_ptr<Server> server_;
  std::string addr_;
};

TEST_F(ApiServerTest, HealthAndTheRouterAnswersThroughARealClient) {
  Start();
  const Answer health = Get("/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.Value("Content-Type"), "application/json");

  const Answer slash = Get("/api/v1/interfaces/");
  EXPECT_EQ(slash.Status, 404);
  EXPECT_EQ(slash.Body, "404 page not found\n");

  const Answer post = Get("/health", "POST");
  EXPECT_EQ(post.Status, 405);
  EXPECT_THAT(post.Values("Allow"), ElementsAre("GET"));
  EXPECT_EQ(post.Body, "");

  // The -I option makes curl send HEAD, which is refused although GET /health exists.
  auto head = testing::Curl({"-I", "http://" + addr_ + "/health"});
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Status, 405);

  // The record shows the configured address, port 0 included, not the port that was bound.
  EXPECT_THAT(sink_->WithMessage("starting API server"),
              ElementsAre(HasSubstr("addr=127.0.0.1:0")));
  const auto requests = sink_->WithMessage("http request");
  // One record for each of the four requests above, refused and unmatched ones included.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(requests[0], HasSubstr("method=GET path=/health status=200"));
  EXPECT_THAT(requests[1], HasSubstr("path=/api/v1/interfaces/ status=404"));
  EXPECT_THAT(requests[2], HasSubstr("method=POST path=/health status=405"));
}

TEST_F(ApiServerTest, InterfaceListsFilterByWildcardAndAreNullWhenEmpty) {
  Start();
  // Asked before Populate, on a server that is already running: an empty list is null, and the
  // records added afterwards appear without a restart.
  EXPECT_EQ(Get("/api/v1/interfaces").Body, "null\n");
  Populate();
  // The star also matches dots, so custs.1* covers custs.100.200. %3F decodes to a question mark,
  // which matches one character, as in custs.200. A malformed pattern such as a lone bracket gives
  // null with status 200, not an error.
  struct Case {
    std::string Target;
    std::string Body;
  } cases[] = {
      {"/api/v1/interfaces?pattern=custs.1*",
       R"([{"name":"custs.100","outer_vlan":100,"route_count":2,"neighbor_count":1},)"
       R"({"name":"custs.100.200","outer_vlan":100,"inner_vlan":200,"route_count":1,"neighbor_count":0}])"
       "\n"},
      {"/api/v1/interfaces?pattern=custs.2%3F0",
       R"([{"name":"custs.200","outer_vlan":200,"route_count":0,"neighbor_count":0}])"
       "\n"},
      {"/api/v1/interfaces?pattern=[", "null\n"},
      {"/api/v1/interfaces?pattern=nomatch*", "null\n"},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.Target);
    EXPECT_EQ(a.Status, 200) << c.Target;
    EXPECT_EQ(a.Body, c.Body) << c.Target;
  }
  const Answer all = Get("/api/v1/interfaces");
  // Only the presence of each name is checked, which leaves the order of the unfiltered list open.
  EXPECT_THAT(all.Body, HasSubstr("\"custs.100\""));
  EXPECT_THAT(all.Body, HasSubstr("\"custs.100.200\""));
  EXPECT_THAT(all.Body, HasSubstr("\"custs.200\""));
}

TEST_F(ApiServerTest, SingleInterfaceEndpointsWriteTheRegistryRecords) {
  Populate();
  Start();
  const std::string t0 = "2026-01-01T00:00:00Z";
  // Used twice below: the routes endpoint must return the same array that is embedded in the full
  // interface record.
  const std::string routes = R"([{"dst":"10.1.2.0/24","type":"unicast","last_seen":")" + t0 +
                             R"(","gateway":"192.0.2.1"},)" +
                             R"({"dst":"10.1.2.7/32","type":"unicast","last_seen":")" + t0 +
                             R"(","src":"10.1.2.1","metric":100}])";
  const std::string neighbors =
      R"([{"ip":"10.1.2.7","mac":"02:00:5e:10:00:01","state":"REACHABLE","last_seen":")" + t0 +
      R"("}])";
  // An empty Body means that only status and content type are checked. In the last case the
  // encoded slash keeps the name in one segment, so it is looked up as an interface and does not
  // reach the routes endpoint.
  struct Case {
    std::string Target;
    int Status;
    std::string Body;
  } cases[] = {
      {"/api/v1/interfaces/custs.100", 200,
       R"({"name":"custs.100","outer_vlan":100,"created_at":")" + t0 + R"(","routes":)" + routes +
           R"(,"neighbors":)" + neighbors + "}"},
      {"/api/v1/interfaces/custs.100/routes", 200, routes},
      {"/api/v1/interfaces/custs.100/neighbors", 200, neighbors},
      {"/api/v1/interfaces/custs.100.200/neighbors", 200, "[]"},
      {"/api/v1/interfaces/custs.200", 200,
       R"({"name":"custs.200","outer_vlan":200,"created_at":")" + t0 +
           R"(","routes":[],"neighbors":[]})"},
      {"/api/v1/interfaces/custs.999", 404, R"({"error":"interface not found"})"},
      {"/api/v1/interfaces/custs.999/routes", 404, R"({"error":"interface not found"})"},
      {"/api/v1/interfaces/custs.999/neighbors", 404, R"({"error":"interface not found"})"},
      {"/api/v1/interfaces/custs%2E100", 200, ""},  // decoded before the lookup
      {"/api/v1/interfaces/custs.100%2Froutes", 404, R"({"error":"interface not found"})"},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.Target);
    EXPECT_EQ(a.Status, c.Status) << c.Target;
    if (!c.Body.empty()) {
      // The newline that ends each JSON body is added here, so the expected texts can also be
      // nested in one another.
      EXPECT_EQ(a.Body, c.Body + "\n") << c.Target;
    }
    EXPECT_EQ(a.Value("Content-Type"), "application/json") << c.Target;
  }
}

TEST_F(ApiServerTest, ListsLoadedAsNullAreWrittenAsNull) {
  std::filesystem::create_directories(dir_);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Load reads it.
  std::ofstream(dir_ / "registry.json")
      << R"({"version":1,"updated_at":"2026-01-01T00:00:00Z","interfaces":{)"
      << R"("custs.7":{"outer_vlan":7,"created_at":"2026-01-01T00:00:00Z",)"
      << R"("empty_since":"2026-01-02T03:04:05.5+01:00","routes":null,"neighbors":null}}})";
  // Loading keeps a null list distinct from an empty one: an interface created in memory, like
  // custs.200 above, shows [] instead. The fraction and offset of empty_since also come back as
  // they were read.
  ASSERT_TRUE(registry_.Load());
  Start();
  EXPECT_EQ(Get("/api/v1/interfaces/custs.7").Body,
            R"({"name":"custs.7","outer_vlan":7,"created_at":"2026-01-01T00:00:00Z",)"
            R"("empty_since":"2026-01-02T03:04:05.5+01:00","routes":null,"neighbors":null})"
            "\n");
  EXPECT_EQ(Get("/api/v1/interfaces/custs.7/routes").Body, "null\n");
  EXPECT_EQ(Get("/api/v1/interfaces/custs.7/neighbors").Body, "null\n");
  // With no route on any interface the combined list is null too.
  EXPECT_EQ(Get("/api/v1/routes").Body, "null\n");
}

// The protocol members follow the state file: there only when not 802.1Q,
// and an unknown text as it was read.
TEST_F(ApiServerTest, VlanProtocolMembersAreShownLikeTheStateFile) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "registry.json")
      << R"({"version":1,"interfaces":{)"
      << R"("custs.7":{"outer_vlan":7,"vlan_protocol":"802.1ad","created_at":"2026-01-01T00:00:00Z"},)"
      << R"("custs.7.9":{"outer_vlan":7,"inner_vlan":9,"vlan_protocol":"802.1Q","outer_vlan_protocol":"802.1ad",)"
      << R"("created_at":"2026-01-01T00:00:00Z"},)"
      << R"("custs.8":{"outer_vlan":8,"vlan_protocol":"foo","created_at":"2026-01-01T00:00:00Z"}}})";
  ASSERT_TRUE(registry_.Load());
  Start();
  // For custs.7.9 the inner protocol is 802.1Q and is left out, while the outer 802.1ad is shown.
  // The state file gives no routes or neighbors members, and these come out as null.
  struct Case {
    std::string Target;
    std::string Body;
  } cases[] = {
      {"/api/v1/interfaces?pattern=custs.7*",
       R"([{"name":"custs.7","outer_vlan":7,"vlan_protocol":"802.1ad","route_count":0,"neighbor_count":0},)"
       R"({"name":"custs.7.9","outer_vlan":7,"inner_vlan":9,"outer_vlan_protocol":"802.1ad","route_count":0,)"
       R"("neighbor_count":0}])"},
      {"/api/v1/interfaces/custs.7.9",
       R"({"name":"custs.7.9","outer_vlan":7,"inner_vlan":9,"outer_vlan_protocol":"802.1ad",)"
       R"("created_at":"2026-01-01T00:00:00Z","routes":null,"neighbors":null})"},
      {"/api/v1/interfaces/custs.8",
       R"({"name":"custs.8","outer_vlan":8,"vlan_protocol":"foo","created_at":"2026-01-01T00:00:00Z",)"
       R"("routes":null,"neighbors":null})"},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.Target);
    EXPECT_EQ(a.Status, 200) << c.Target;
    EXPECT_EQ(a.Body, c.Body + "\n") << c.Target;
  }
}

TEST_F(ApiServerTest, RouteListFiltersByExactInterfaceName) {
  Populate();
  // Marking keeps the route in the registry. It is still listed, now with marked_deleted_at, and
  // the fixed clock makes that equal to last_seen.
  ASSERT_TRUE(registry_.MarkRouteDeleted("custs.100", "10.1.2.7/32"));
  Start();
  const std::string t0 = "2026-01-01T00:00:00Z";
  EXPECT_EQ(
      Get("/api/v1/routes?interface=custs.100").Body,
      R"([{"interface":"custs.100","dst":"10.1.2.0/24","type":"unicast","last_seen":")" + t0 +
          R"(","gateway":"192.0.2.1"},{"interface":"custs.100","dst":"10.1.2.7/32","type":"unicast",)" +
          R"("last_seen":")" + t0 + R"(","marked_deleted_at":")" + t0 + "\"}]\n");
  const Answer all = Get("/api/v1/routes");
  EXPECT_THAT(all.Body, HasSubstr(R"({"interface":"custs.100.200","dst":"2001:db8:1::/56")"));
  EXPECT_THAT(all.Body, HasSubstr(R"("dst":"10.1.2.0/24")"));
  // A star is taken literally here, unlike in the pattern parameter of the interface list. An
  // unknown interface and one without routes look the same: null with status 200.
  for (const std::string target :
       {"/api/v1/routes?interface=custs.1*", "/api/v1/routes?interface=x",
        "/api/v1/routes?interface=custs.200"}) {
    const Answer a = Get(target);
    EXPECT_EQ(a.Status, 200) << target;
    EXPECT_EQ(a.Body, "null\n") << target;
  }
}

TEST_F(ApiServerTest, LookupsAnswerWithMatchTypeAndStatus) {
  Populate();
  Start();
  struct Case {
    std::string Target;
    int Status;
    std::string Body;
  } cases[] = {
      {"/api/v1/lookup/ip/10.1.2.7", 200,
       R"({"ip":"10.1.2.7","interface":"custs.100","match_type":"exact","prefix":"10.1.2.7/32"})"},
      {"/api/v1/lookup/ip/10.1.2.9", 200,
       R"({"ip":"10.1.2.9","interface":"custs.100","match_type":"prefix","prefix":"10.1.2.0/24"})"},
      {"/api/v1/lookup/ip/2001:db8:1:ff::1", 200,
       R"({"ip":"2001:db8:1:ff::1","interface":"custs.100.200","match_type":"prefix","prefix":"2001:db8:1::/56"})"},
      {"/api/v1/lookup/ip/192.0.2.77", 404, R"({"ip":"192.0.2.77","match_type":"not_found"})"},
      {"/api/v1/lookup/ip/not-an-ip", 200, R"({"ip":"not-an-ip","match_type":"invalid"})"},
      {"/api/v1/lookup/ip/10.1.2.0%2F24", 200, R"({"ip":"10.1.2.0/24","match_type":"invalid"})"},
      {"/api/v1/lookup/ip/%3Cb%3E", 200, R"({"ip":"\u003cb\u003e","match_type":"invalid"})"},
      {"/api/v1/lookup/ip/10.1.2.7%zz", 400, ""},
      {"/api/v1/lookup/prefix/10.1.2.0%2F24", 200,
       R"({"ip":"10.1.2.0/24","interface":"custs.100","match_type":"prefix","prefix":"10.1.2.0/24"})"},
      {"/api/v1/lookup/prefix/10.1.2.7", 200,
       R"({"ip":"10.1.2.7","interface":"custs.100","match_type":"exact","prefix":"10.1.2.7/32"})"},
      {"/api/v1/lookup/prefix/10.0.0.0%2F24", 404,
       R"({"ip":"10.0.0.0/24","match_type":"not_found"})"},
      {"/api/v1/lookup/prefix/garbage%2F8", 200, R"({"ip":"garbage/8","match_type":"invalid"})"},
      {"/api/v1/lookup/mac/02:00:5E:10:00:01", 200,
       R"({"mac":"02:00:5e:10:00:01","interfaces":["custs.100","custs.100.200"]})"},
      {"/api/v1/lookup/mac/02-00-5e-10-00-01", 200,
       R"({"mac":"02:00:5e:10:00:01","interfaces":["custs.100","custs.100.200"]})"},
      {"/api/v1/lookup/mac/02005E100001", 200,
       R"({"mac":"02:00:5e:10:00:01","interfaces":["custs.100","custs.100.200"]})"},
      {"/api/v1/lookup/mac/AABBCCDDEEFF", 404, R"({"mac":"aa:bb:cc:dd:ee:ff","interfaces":null})"},
      {"/api/v1/lookup/mac/0200.5e10.0001", 404, R"({"mac":"0200:5e10:0001","interfaces":null})"},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.Target);
    EXPECT_EQ(a.Status, c.Status) << c.Target;
    // The 400 case leaves Body empty, so just its status is compared.
    if (!c.Body.empty()) {
      EXPECT_EQ(a.Body, c.Body + "\n") << c.Target;
    }
  }
}

TEST_F(ApiServerTest, DeleteMarksTheMostSpecificRecordedPrefixOnce) {
  Populate();
  // A third route, recorded after the two from Populate, which is why it is found at Routes[2]
  // below. Index and registry are filled separately, and the delete needs both: one finds the
  // prefix, the other holds the route to mark.
  registry_.AddRouteObserved("custs.100", 100, std::nullopt, "10.1.3.0/24", "unicast", {});
  ASSERT_TRUE(index_.AddIP("custs.100", "10.1.3.0/24"));
  Start();
  const Answer first = Get("/api/v1/routes/10.1.3.9%2F32", "DELETE");
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(
      first.Body,
      R"({"message":"route marked for deletion","interface":"custs.100","prefix":"10.1.3.0/24"})"
      "\n");
  EXPECT_THAT(sink_->WithMessage("route manually marked for deletion"),
              ElementsAre(HasSubstr("interface=custs.100 prefix=10.1.3.0/24")));
  auto marked = registry_.GetInterface("custs.100");
  // The operands are tested from left to right, so the list is indexed only once the interface
  // exists and has three routes.
  ASSERT_TRUE(marked && marked->Routes.size() == 3 && marked->Routes[2].MarkedDeletedAt);
  // Copied out because marked is assigned again further down.
  const Time mark = *marked->Routes[2].MarkedDeletedAt;

  // Two different 404 texts: the index may have no match, or it may find a prefix that the
  // registry can no longer mark.
  struct Case {
    std::string Target;
    std::string Error;
  } cases[] = {
      {"/api/v1/routes/10.1.3.1", "route not found in registry"},  // already marked
      {"/api/v1/routes/garbage", "route not found"},
      {"/api/v1/routes/192.0.2.200", "route not found"},
      {"/api/v1/routes/%252", "route not found"},  // the parameter "%2" does not decode
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.Target, "DELETE");
    EXPECT_EQ(a.Status, 404) << c.Target;
    EXPECT_EQ(a.Body, R"({"error":")" + c.Error + "\"}\n") << c.Target;
  }
  marked = registry_.GetInterface("custs.100");
  EXPECT_EQ(*marked->Routes[2].MarkedDeletedAt, mark);
  // Still one record, so the four refused deletes logged no marking.
  EXPECT_EQ(sink_->WithMessage("route manually marked for deletion").size(), 1u);
  EXPECT_EQ(index_.LookupIP("10.1.3.9").Prefix, "10.1.3.0/24")
      << "marking removes nothing from the index";
}

TEST_F(ApiServerTest, ReconcileWithoutAWatcherIs501) {
  Start();
  // Sends a request body as well, which must not change the answer.
  auto a = testing::Curl(
      {"-X", "POST", "-d", "{\"force\":true}", "http://" + addr_ + "/api/v1/reconcile"});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Status, 501);
  // The j delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(a->Body, R"j({"error":"reconciliation not available (Kea watcher not configured)"})j"
                     "\n");
}

TEST_F(ApiServerTest, ReconcileReportsSuccessAndFailure) {
  FakeReconciler reconciler;
  Start(&reconciler);
  const Answer ok = Get("/api/v1/reconcile", "POST");
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, "{\"message\":\"reconciliation completed\"}\n");
  EXPECT_EQ(sink_->WithMessage("manual reconciliation triggered").size(), 1u);

  // The first call has already succeeded, so only the next one fails. Its text must appear
  // unchanged after the prefix in the body and also in the error record.
  reconciler.FailWith("getting active leases: connection refused");
  const Answer failed = Get("/api/v1/reconcile", "POST");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Body,
            R"({"error":"reconciliation failed: getting active leases: connection refused"})"
            "\n");
  EXPECT_THAT(sink_->WithMessage("manual reconciliation failed"),
              ElementsAre(AllOf(HasSubstr("level=ERROR"),
                                HasSubstr("getting active leases: connection refused"))));
  // Reconcile updates calls under this mutex while serving a request, so the count is read under
  // it too.
  std::lock_guard lock(reconciler.mu);
  EXPECT_EQ(reconciler.calls, 2);
}

TEST_F(ApiServerTest, StopWaitsForAReconciliationInProgress) {
  FakeReconciler reconciler;
  // Set without the lock, which is fine only because no server is running yet.
  reconciler.hold = true;
  Start(&reconciler);
  // The request does not return until the reconciler is released, so it needs a thread of its own;
  // the async launch policy guarantees one.
  auto answer =
      std::async(std::launch::async, [&] { return Fetch(addr_, "/api/v1/reconcile", "POST"); });
  {
    // Waits until Reconcile has really been entered, otherwise Stop could run before there is
    // anything to wait for. The block then gives up the mutex, which Reconcile and Release both
    // need.
    std::unique_lock lock(reconciler.mu);
    ASSERT_TRUE(reconciler.cv.wait_for(lock, 5s, [&] { return reconciler.calls == 1; }));
  }
  // Health is answered meanwhile.
  EXPECT_EQ(Get("/health").Status, 200);
  // Stop blocks as well, so it runs on another thread. Its limit of 10 seconds is far above what
  // the test needs.
  auto stopped = std::async(std::launch::async, [&] { return server_->Stop(10s); });
  // Still waiting after 200 ms means that Stop did not return while the call was held.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  // Must come before stopped.get(), which would otherwise sit through the held reconciliation.
  reconciler.Release();
  const Status st = stopped.get();
  EXPECT_TRUE(st) << st.error().Text();
  auto a = answer.get();
  ASSERT_TRUE(a) << a.error().Text();
  // The client gets its normal answer although the server was stopping, so the request was
  // finished and not cut off.
  EXPECT_EQ(a->Status, 200);
}

TEST_F(ApiServerTest, StatsCountRegistryAndIndex) {
  Populate();
  Start();
  // Three routes are two on custs.100 and one on custs.100.200. The one MAC is counted once
  // although two interfaces have it. Before the first write to disk, last_sync is the zero time.
  const std::string counts =
      R"({"interfaces":3,"routes":3,"neighbors":1,"ipv4_prefixes":2,"ipv6_prefixes":1,"mac_addresses":1,)"
      R"("last_sync":"0001-01-01T00:00:00Z","uptime":)";
  // A slow machine may take past half a second between start and answer.
  EXPECT_THAT(Get("/api/v1/stats").Body,
              ::testing::AnyOf(counts + "\"0s\"}\n", counts + "\"1s\"}\n"));

  // After a successful write, last_sync is that write's time.
  ASSERT_TRUE(registry_.ForceSyncToDisk());
  EXPECT_THAT(Get("/api/v1/stats").Body, HasSubstr(R"("last_sync":"2026-01-01T00:00:00Z")"));
}

TEST_F(ApiServerTest, StringsAreWrittenWithHtmlSafeEscapes) {
  // The registry takes the name as it is; the escaping happens when the JSON is written.
  registry_.GetOrCreateInterface("custs.<b>&", 5, std::nullopt);
  Start();
  EXPECT_EQ(
      Get("/api/v1/interfaces").Body,
      R"([{"name":"custs.\u003cb\u003e\u0026","outer_vlan":5,"route_count":0,"neighbor_count":0}])"
      "\n");
}

TEST_F(ApiServerTest, LifecycleStopBeforeStartAndListenFailure) {
  // Stopping a server that was never started must succeed. The servers in this test are locals, so
  // the fixture's server_ stays empty.
  auto never = NewServer(config_, registry_, index_, logger_, nullptr);
  EXPECT_TRUE(never->Stop(1s));

  // Occupies a port for the whole test. The zeroed address asks for port 0, so the kernel picks
  // one, and getsockname reads back which.
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  // An in and out argument: it must hold the buffer size before getsockname is called.
  socklen_t len = sizeof(sa);
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  // The port is stored in network byte order, hence ntohs. This must be set before NewServer,
  // which is given config_.
  config_.APIListen = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto busy = NewServer(config_, registry_, index_, logger_, nullptr);
  // A failed bind is reported through the log and not to the caller, and stopping afterwards still
  // succeeds.
  busy->Start();
  EXPECT_THAT(sink_->WithMessage("API server error"),
              ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr("Address already in use"))));
  EXPECT_TRUE(busy->Stop(1s));
}

TEST_F(ApiServerTest, MetricsAnswerOnlyGetAndCountRequestsByRoutePattern) {
  auto metrics = std::make_shared<metrics::Registry>();
  metrics::Counter shown;
  // Counted up before it is registered, so the scrape must show the value 7.
  shown.Inc(7);
  metrics->Add("t_shown_total", "A metric of the daemon's.", shown);
  Start(nullptr, metrics);

  // Two different names that share one route, so their requests must add up to 2 under the pattern
  // {name}.
  EXPECT_EQ(Get("/api/v1/interfaces/custs.100").Status, 404);
  EXPECT_EQ(Get("/api/v1/interfaces/custs.101").Status, 404);
  EXPECT_EQ(Get("/health").Status, 200);
  EXPECT_EQ(Get("/no/such/path").Status, 404);
  // These three refusals are what the expected 405 count for /metrics adds up to. HEAD is refused
  // like the others.
  for (const std::string method : {"POST", "DELETE", "HEAD"}) {
    const Answer refused = Get("/metrics", method);
    EXPECT_EQ(refused.Status, 405) << method;
    EXPECT_THAT(refused.Values("Allow"), ElementsAre("GET")) << method;
    EXPECT_EQ(refused.Body, "") << method;
  }

  const Answer scrape = Get("/metrics");
  ASSERT_EQ(scrape.Status, 200);
  EXPECT_EQ(scrape.Value("Content-Type"), "text/plain; version=0.0.4");
  const std::string& text = scrape.Body;
  // The newlines on both sides force a match on a whole line, so a value such as 70 would not
  // pass.
  EXPECT_THAT(text, HasSubstr("\nt_shown_total 7\n"));
  // A route and code pair that has not occurred yet is already present with 0. Paths without a
  // route share the label unmatched, and the +Inf bucket holds every timed request, here the
  // single one to /health.
  for (const std::string line : {
           "marrowgate_http_requests_total{route=\"/api/v1/interfaces/{name}\",code=\"404\"} 2",
           "marrowgate_http_requests_total{route=\"/api/v1/interfaces/{name}\",code=\"200\"} 0",
           "marrowgate_http_requests_total{route=\"/health\",code=\"200\"} 1",
           "marrowgate_http_requests_total{route=\"unmatched\",code=\"404\"} 1",
           "marrowgate_http_requests_total{route=\"/metrics\",code=\"405\"} 3",
           "marrowgate_http_request_duration_seconds_count{route=\"/api/v1/interfaces/{name}\"} 2",
           "marrowgate_http_request_duration_seconds_bucket{route=\"/health\",le=\"+Inf\"} 1",
       }) {
    EXPECT_THAT(text, HasSubstr("\n" + line + "\n")) << line;
  }
  // Label values are patterns, never what a client sent.
  EXPECT_THAT(text, Not(HasSubstr("custs.10")));
  EXPECT_THAT(text, Not(HasSubstr("/no/such")));
  // The scrape in progress is counted once it is answered.
  EXPECT_THAT(Get("/metrics").Body,
              HasSubstr("\nmarrowgate_http_requests_total{route=\"/metrics\",code=\"200\"} 1\n"));
}

// Dashes and dots become colons and letters become lower case. Colons are inserted only into
// twelve bare digits: eleven stay unsplit, and dotted groups of four keep their grouping. Nothing
// is rejected, so "zz" and the empty string pass through.
TEST(HandlerHelpersTest, NormalizeMac) {
  const std::pair<std::string, std::string> cases[] = {
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
      {"AABBCCDDEEFF", "aa:bb:cc:dd:ee:ff"},
      {"aabb.ccdd.eeff", "aabb:ccdd:eeff"},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"AABBCCDDEEF", "aabbccddeef"},
      {"zz", "zz"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeMAC(in), want) << in;
}

// Halves round up: 499 ms gives 0s and 500 ms gives 1s. Hours are not turned into days, and zero
// minutes are still printed after hours, so 49 hours and 6.5 seconds become 49h0m7s.
TEST(HandlerHelpersTest, UptimeRoundsToWholeSeconds) {
  using std::chrono::milliseconds;
  const std::pair<Duration, std::string> cases[] = {
      {Duration::zero(), "0s"},
      {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},
      {milliseconds(45'400), "45s"},
      {std::chrono::minutes(5), "5m0s"},
      {std::chrono::seconds(3723) + milliseconds(499), "1h2m3s"},
      {std::chrono::hours(49) + std::chrono::seconds(6) + milliseconds(500), "49h0m7s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatUptime(d), want);
}

}  // namespace
}  // namespace marrowgate::api
