/*
 * Answers the HTTP API's requests in JSON from three sources: the registry for interface records,
 * the index for address and MAC lookups, and an optional reconciler. A handler typically decodes
 * its parameter, fetches a result from one source and encodes it through WriteJSON, while failures
 * go through WriteError. Deletion chains two sources: the index finds the route, then the registry
 * marks it. Fetched results sit in locals while the JSON is written, so encoding makes no further
 * calls on the registry or the index.
 */
#include "api/handlers.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "api/json.h"
#include "base/wildcard.h"

namespace marrowgate::api {
namespace {

using registry::Interface;
using registry::Neighbor;
using registry::Route;

// A path parameter decoded once; a malformed escape counts as empty.
std::string DecodedParam(const Request& r, std::string_view name) {
  return PathUnescape(r.Param(name)).value_or(std::string());
}

// Writes a complete answer, a status and an object with one "error" member, so callers return as
// soon as they have called it.
void WriteError(Response& w, int status, std::string_view message) {
  WriteJSON(w, status, [&](JsonBody& j) {
    j.BeginObject();
    j.Key("error");
    j.String(message);
    j.EndObject();
  });
}

// A record's list: null when the record holds none at all (as loaded from a
// state file that had null), else [] or the elements.
void EncodeRoutes(JsonBody& j, const Interface& iface) {
  // The flag alone does not decide: a record that was loaded with null and has gained routes since
  // is written as an array.
  if (iface.RoutesNull && iface.Routes.empty()) return j.Null();
  j.BeginArray();
  for (const Route& r : iface.Routes) j.Route(r);
  j.EndArray();
}

void EncodeNeighbors(JsonBody& j, const Interface& iface) {
  if (iface.NeighborsNull && iface.Neighbors.empty()) return j.Null();
  j.BeginArray();
  for (const Neighbor& n : iface.Neighbors) j.Neighbor(n);
  j.EndArray();
}

void WriteLookupResult(Response& w, std::string_view ip, const index::LookupResult& res) {
  // Only "not_found" becomes a 404; every other match type, "invalid" included, is a 200 that the
  // client tells apart by "match_type".
  WriteJSON(w, res.MatchType == "not_found" ? 404 : 200, [&](JsonBody& j) {
    j.BeginObject();
    j.Key("ip");
    j.String(ip);
    if (!res.Interface.empty()) {
      j.Key("interface");
      j.String(res.Interface);
    }
    j.Key("match_type");
    j.String(res.MatchType);
    if (!res.Prefix.empty()) {
      j.Key("prefix");
      j.String(res.Prefix);
    }
    j.EndObject();
  });
}

// The VLAN protocol members as the state file has them: left out when absent.
void EncodeProtocols(JsonBody& j, const Interface& iface) {
  if (iface.VLANProtocol) {
    j.Key("vlan_protocol");
    j.String(*iface.VLANProtocol);
  }
  if (iface.OuterVLANProtocol) {
    j.Key("outer_vlan_protocol");
    j.String(*iface.OuterVLANProtocol);
  }
}

std::string_view BeforeSlash(std::string_view s) { return s.substr(0, s.find('/')); }

}  // namespace

// The registry, the index and the reconciler are borrowed, so they must outlive this object. A
// null reconciler is allowed and makes Reconcile answer 501.
Handlers::Handlers(registry::Registry& registry, index::Index& index, Logger logger,
                   Reconciler* reconciler, std::chrono::steady_clock::time_point started_at)
    : registry_(registry),
      index_(index),
      logger_(std::move(logger)),
      reconciler_(reconciler),
      started_at_(started_at) {}

void Handlers::Health(Request&, Response& w) {
  WriteJSON(w, 200, [](JsonBody& j) {
    j.BeginObject();
    j.Key("status");
    j.String("ok");
    j.EndObject();
  });
}

void Handlers::ListInterfaces(Request& r, Response& w) {
  const std::string pattern = r.Query("pattern");
  const registry::State snapshot = registry_.Snapshot();
  WriteJSON(w, 200, [&](JsonBody& j) {
    bool any = false;
    for (const auto& [name, iface] : snapshot.Interfaces) {
      // An empty or absent pattern lists everything. When the matcher gives no verdict,
      // value_or(false) skips the interface, so such a pattern yields an empty listing, not an
      // error.
      if (!pattern.empty() && !WildcardMatch(pattern, name).value_or(false)) continue;
      // The array is opened at the first match, because the body must be null rather than [] when
      // nothing matches. The flag also decides below whether there is an array to close.
      if (!any) j.BeginArray();
      any = true;
      j.BeginObject();
      j.Key("name");
      j.String(name);
      j.Key("outer_vlan");
      j.Int(iface.OuterVLAN);
      if (iface.InnerVLAN) {
        j.Key("inner_vlan");
        j.Int(*iface.InnerVLAN);
      }
      EncodeProtocols(j, iface);
      j.Key("route_count");
      j.Int(static_cast<int64_t>(iface.Routes.size()));
      j.Key("neighbor_count");
      j.Int(static_cast<int64_t>(iface.Neighbors.size()));
      j.EndObject();
    }
    if (any) {
      j.EndArray();
    } else {
      j.Null();
    }
  });
}

void Handlers::GetInterface(Request& r, Response& w) {
  const std::string name = DecodedParam(r, "name");
  // The optional holds the record for the whole encoding, so all members written below come from
  // this one fetch.
  const std::optional<Interface> iface = registry_.GetInterface(name);
  if (!iface) return WriteError(w, 404, "interface not found");
  WriteJSON(w, 200, [&](JsonBody& j) {
    j.BeginObject();
    j.Key("name");
    j.String(name);
    j.Key("outer_vlan");
    j.Int(iface->OuterVLAN);
    if (iface->InnerVLAN) {
      j.Key("inner_vlan");
      j.Int(*iface->InnerVLAN);
    }
    EncodeProtocols(j, *iface);
    j.Key("created_at");
    j.TimeValue(iface->CreatedAt);
    if (iface->EmptySince) {
      j.Key("empty_since");
      j.TimeValue(*iface->EmptySince);
    }
    j.Key("routes");
    EncodeRoutes(j, *iface);
    j.Key("neighbors");
    EncodeNeighbors(j, *iface);
    j.EndObject();
  });
}

void Handlers::GetInterfaceRoutes(Request& r, Response& w) {
  const std::optional<Interface> iface = registry_.GetInterface(DecodedParam(r, "name"));
  if (!iface) return WriteError(w, 404, "interface not found");
  // The body is the bare list, not an object around it. An interface without routes still gets a
  // 200, with null or [], which sets it apart from the 404 for an unknown name.
  WriteJSON(w, 200, [&](JsonBody& j) { EncodeRoutes(j, *iface); });
}

void Handlers::GetInterfaceNeighbors(Request& r, Response& w) {
  const std::optional<Interface> iface = registry_.GetInterface(DecodedParam(r, "name"));
  if (!iface) return WriteError(w, 404, "interface not found");
  WriteJSON(w, 200, [&](JsonBody& j) { EncodeNeighbors(j, *iface); });
}

void Handlers::ListRoutes(Request& r, Response& w) {
  const std::string only = r.Query("interface");
  const registry::State snapshot = registry_.Snapshot();
  WriteJSON(w, 200, [&](JsonBody& j) {
    bool any = false;
    for (const auto& [name, iface] : snapshot.Interfaces) {
      // The filter is an exact name, unlike the wildcard in ListInterfaces. An unknown name is no
      // error here: no route passes, and the answer is 200 with null.
      if (!only.empty() && name != only) continue;
      for (const Route& route : iface.Routes) {
        if (!any) j.BeginArray();
        any = true;
        j.BeginObject();
        j.Key("interface");
        j.String(name);
        j.Key("dst");
        j.String(route.Dst);
        j.Key("type");
        j.String(route.Type);
        j.Key("last_seen");
        j.TimeValue(route.LastSeen);
        if (route.MarkedDeletedAt) {
          j.Key("marked_deleted_at");
          j.TimeValue(*route.MarkedDeletedAt);
        }
        if (!route.MAC.empty()) {
          j.Key("mac");
          j.String(route.MAC);
        }
        if (!route.Gateway.empty()) {
          j.Key("gateway");
          j.String(route.Gateway);
        }
        j.EndObject();
      }
    }
    if (any) {
      j.EndArray();
    } else {
      j.Null();
    }
  });
}

// Marks a route as deleted in two steps. The index turns the address part of the request into an
// interface and a prefix, and the registry then marks that pair. The prefix marked, logged and
// answered is therefore the one the index found, not the request's text.
void Handlers::DeleteRoute(Request& r, Response& w) {
  const std::string prefix = DecodedParam(r, "prefix");
  const index::LookupResult found = index_.LookupIP(BeforeSlash(prefix));
  // Both outcomes name no route to mark, so the registry is not asked.
  if (found.MatchType == "not_found" || found.MatchType == "invalid") {
    return WriteError(w, 404, "route not found");
  }
  // The registry has the last word: it can refuse a route that the index still returned, and the
  // different message tells the two cases apart.
  if (!registry_.MarkRouteDeleted(found.Interface.str(), found.Prefix.str())) {
    return WriteError(w, 404, "route not found in registry");
  }
  logger_.Info("route manually marked for deletion",
               {{"interface", found.Interface.view()}, {"prefix", found.Prefix.view()}});
  WriteJSON(w, 200, [&](JsonBody& j) {
    j.BeginObject();
    j.Key("message");
    j.String("route marked for deletion");
    j.Key("interface");
    j.String(found.Interface);
    j.Key("prefix");
    j.String(found.Prefix);
    j.EndObject();
  });
}

void Handlers::Reconcile(Request& r, Response& w) {
  if (reconciler_ == nullptr) {
    return WriteError(w, 501, "reconciliation not available (Kea watcher not configured)");
  }
  // The run happens inside the request, so the answer waits for its outcome. Passing r.Stop lets
  // the reconciler learn that the client has gone away.
  if (Status st = reconciler_->Reconcile(r.Stop); !st) {
    logger_.Error("manual reconciliation failed", {{"error", st.error()}});
    return WriteError(w, 500, "reconciliation failed: " + st.error().Text());
  }
  logger_.Info("manual reconciliation triggered");
  WriteJSON(w, 200, [](JsonBody& j) {
    j.BeginObject();
    j.Key("message");
    j.String("reconciliation completed");
    j.EndObject();
  });
}

void Handlers::LookupIP(Request& r, Response& w) {
  const std::string ip = DecodedParam(r, "ip");
  WriteLookupResult(w, ip, index_.LookupIP(ip));
}

void Handlers::LookupMAC(Request& r, Response& w) {
  // Normalized before the lookup so that different spellings of one address ask for the same key;
  // the answer shows this form, not the client's.
  const std::string mac = NormalizeMAC(DecodedParam(r, "mac"));
  const std::optional<std::vector<std::string>> names = index_.LookupMAC(mac);
  // No entry and an entry with an empty list count alike: both give a 404 that still carries the
  // address, with "interfaces" set to null.
  const bool found = names && !names->empty();
  WriteJSON(w, found ? 200 : 404, [&](JsonBody& j) {
    j.BeginObject();
    j.Key("mac");
    j.String(mac);
    j.Key("interfaces");
    if (found) {
      j.BeginArray();
      for (const auto& n : *names) j.String(n);
      j.EndArray();
    } else {
      j.Null();
    }
    j.EndObject();
  });
}

void Handlers::LookupPrefix(Request& r, Response& w) {
  std::string prefix = DecodedParam(r, "prefix");
  static constexpr std::string_view kMarker = "/lookup/prefix/";
  if (prefix.find('/') == std::string::npos) {
    if (const size_t at = r.Path.find(kMarker); at != std::string::npos) {
      prefix = PathUnescape(std::string_view(r.Path).substr(at + kMarker.size()))
                   .value_or(std::string());
    }
  }
  WriteLookupResult(w, prefix, index_.LookupIP(BeforeSlash(prefix)));
}

void Handlers::Stats(Request&, Response& w) {
  // The registry and the index are asked one after the other, not under a common lock, so under
  // concurrent changes their counts can belong to slightly different moments.
  const registry::RegistryStats rs = registry_.Stats();
  const index::IndexStats is = index_.Stats();
  // The steady clock keeps the uptime unaffected by changes to the wall clock.
  const std::string uptime = FormatUptime(std::chrono::steady_clock::now() - started_at_);
  WriteJSON(w, 200, [&](JsonBody& j) {
    j.BeginObject();
    j.Key("interfaces");
    j.Int(rs.InterfaceCount);
    j.Key("routes");
    j.Int(rs.RouteCount);
    j.Key("neighbors");
    j.Int(rs.NeighborCount);
    j.Key("ipv4_prefixes");
    j.Int(is.IPv4Prefixes);
    j.Key("ipv6_prefixes");
    j.Int(is.IPv6Prefixes);
    j.Key("mac_addresses");
    j.Int(is.MACAddresses);
    j.Key("last_sync");
    j.TimeValue(rs.LastSync);
    j.Key("uptime");
    j.String(uptime);
    j.EndObject();
  });
}

// Rewrites the spelling without checking it: text that is no MAC address comes back with just its
// letters and separators changed. "AA-BB-CC-00-11-22" becomes "aa:bb:cc:00:11:22".
std::string NormalizeMAC(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-' || c == '.') c = ':';
  }
  // Runs after the separators have become colons, so finding no colon means there were none.
  // "aabbcc001122" is cut at 0, 2, 4 and so on into "aa:bb:cc:00:11:22".
  if (s.find(':') == std::string::npos && s.size() == 12) {
    std::string out;
    for (size_t i = 0; i < 12; i += 2) {
      if (i > 0) out.push_back(':');
      out.append(s, i, 2);
    }
    return out;
  }
  return s;
}

std::string FormatUptime(Duration elapsed) {
  using std::chrono::seconds;
  const int64_t ns = elapsed.count();
  const int64_t half = 500'000'000;
  // Integer division truncates toward zero, so half a second is added to the magnitude first and
  // the sign is put back afterwards: 1.5 s gives 2, 1.4 s gives 1 and -1.5 s gives -2.
  const int64_t secs = ns >= 0 ? (ns + half) / 1'000'000'000 : -((-ns + half) / 1'000'000'000);
  return FormatDuration(seconds(secs));
}

}  // namespace marrowgate::api
