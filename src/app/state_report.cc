/*
 * Turns a registry state into readable text, and loads such a state from a file. DescribeState
 * goes over the interfaces twice, because the totals it prints first are known only after a full
 * pass.
 */
#include "app/state_report.h"

#include <fmt/format.h>

#include "base/read_file.h"
#include "base/time.h"
#include "registry/state_file.h"

namespace marrowgate::app {
namespace {

bool IsIPv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// VLANProtocol belongs to the innermost tag. With outer 100, inner 20, OuterVLANProtocol "802.1ad"
// and no VLANProtocol the result is "vlan 100 (802.1ad) inner 20 (802.1Q)"; without the inner tag,
// VLANProtocol describes the outer one and the result is "vlan 100 (802.1Q)".
std::string Tags(const registry::Interface& iface) {
  std::string out = fmt::format("vlan {} ({})", iface.OuterVLAN,
                                iface.InnerVLAN ? iface.OuterVLANProtocol.value_or("802.1Q")
                                                : iface.VLANProtocol.value_or("802.1Q"));
  if (iface.InnerVLAN) {
    out += fmt::format(" inner {} ({})", *iface.InnerVLAN, iface.VLANProtocol.value_or("802.1Q"));
  }
  return out;
}

}  // namespace

std::string DescribeState(const registry::State& state) {
  size_t routes4 = 0, routes6 = 0, neighbors4 = 0, neighbors6 = 0, marked = 0;
  for (const auto& [name, iface] : state.Interfaces) {
    for (const auto& r : iface.Routes) {
      ++(IsIPv6(r.Dst) ? routes6 : routes4);
      // A marked route is still counted under its family, so this number is a part of the routes
      // total, not an addition to it.
      if (r.MarkedDeletedAt) ++marked;
    }
    for (const auto& n : iface.Neighbors) ++(IsIPv6(n.IP) ? neighbors6 : neighbors4);
  }
  std::string out;
  out += fmt::format("version: {}\n", state.Version);
  out += fmt::format("updated_at: {}\n", FormatRFC3339Nano(state.UpdatedAt));
  out += fmt::format("interfaces: {}\n", state.Interfaces.size());
  out += fmt::format("routes: {} (ipv4 {}, ipv6 {})\n", routes4 + routes6, routes4, routes6);
  out += fmt::format("neighbors: {} (ipv4 {}, ipv6 {})\n", neighbors4 + neighbors6, neighbors4,
                     neighbors6);
  out += fmt::format("routes marked for deletion: {}\n", marked);
  for (const auto& [name, iface] : state.Interfaces) {
    out += fmt::format("\ninterface {}: {}, created {}", name, Tags(iface),
                       FormatRFC3339Nano(iface.CreatedAt));
    if (iface.EmptySince)
      out += fmt::format(", empty since {}", FormatRFC3339Nano(*iface.EmptySince));
    out += "\n";
    for (const auto& r : iface.Routes) {
      out += fmt::format("  route {} last seen {}", r.Dst, FormatRFC3339Nano(r.LastSeen));
      if (r.MarkedDeletedAt) {
        out += fmt::format(", marked for deletion {}", FormatRFC3339Nano(*r.MarkedDeletedAt));
      }
      out += "\n";
    }
    for (const auto& n : iface.Neighbors) {
      // The dash keeps the number of fields on the line the same when no MAC is recorded.
      out += fmt::format("  neighbor {} {} {} last seen {}\n", n.IP, n.MAC.empty() ? "-" : n.MAC,
                         n.State, FormatRFC3339Nano(n.LastSeen));
    }
  }
  return out;
}

Result<registry::State> ReadStateFileReadOnly(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Wrap("reading registry file", text.error());
  auto state = registry::DecodeState(*text);
  if (!state) return Wrap("parsing registry file", state.error());
  return state;
}

}  // namespace marrowgate::app
