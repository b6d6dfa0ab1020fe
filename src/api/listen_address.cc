/*
 * Turns "host:port" text into the one endpoint to bind, splitting it first and then asking the
 * resolver. An empty host becomes a wildcard address, IPv6 if that resolves, while a given host
 * prefers IPv4. Failures return as errors naming the address.
 */
#include "api/listen_address.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "api/asio_error.h"

namespace marrowgate::api {
namespace {

using tcp = boost::asio::ip::tcp;

// Splits "host:port" ("[v6]:port" for IPv6 literals).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  // The last colon separates the port: "[::1]:8080" gives "[::1]" and "8080", and the brackets are
  // then stripped. "::1:80" leaves "::1", refused because an unbracketed IPv6 host is ambiguous.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", addr);
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Failf("address {}: missing ']' in address", addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Failf("address {}: too many colons in address", addr);
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

Result<tcp::endpoint> ResolveListenAddr(boost::asio::io_context& ioc, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  auto& [host, port] = *hp;
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  // No address_configured: a host with nothing but loopback (a fresh
  // namespace, a router before its uplink is up) must still listen there.
  auto flags = tcp::resolver::passive;
  if (host.empty()) {
    // Only the port is taken from the result; the address is the family's unspecified one.
    auto results = resolver.resolve(tcp::v6(), "", port, flags, ec);
    if (!ec && !results.empty())
      return tcp::endpoint(tcp::v6(), results.begin()->endpoint().port());
    results = resolver.resolve(tcp::v4(), "", port, flags, ec);
    if (ec) return Wrap(fmt::format("resolving {}", addr), AsioError(ec));
    return tcp::endpoint(tcp::v4(), results.begin()->endpoint().port());
  }
  auto results = resolver.resolve(host, port, flags, ec);
  if (ec || results.empty()) {
    return Wrap(fmt::format("resolving {}", addr), ec ? AsioError(ec) : Error("no addresses"));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace marrowgate::api
