#include "index/index.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <unordered_map>

#include "base/netaddr.h"
#include "index/interfaces.h"
#include "index/lookup_text.h"
#include "index/mac_table.h"
#include "index/prefix_table.h"

namespace marrowgate::index {
namespace {

// An address-or-prefix as the caller wrote it (host bits kept), zone dropped.
struct ParsedPrefix {
  bool V4 = false;
  int Bits = 0;
  std::array<uint8_t, 16> Bytes{};  // the first 4 for IPv4

  std::array<uint8_t, 4> Bytes4() const { return {Bytes[0], Bytes[1], Bytes[2], Bytes[3]}; }
  uint32_t Key4() const {
    return uint32_t{Bytes[0]} << 24 | uint32_t{Bytes[1]} << 16 | uint32_t{Bytes[2]} << 8 | Bytes[3];
  }
  Uint128 Key6() const {
    Uint128 k = 0;
    for (uint8_t b : Bytes) k = k << 8 | b;
    return k;
  }
};

ParsedPrefix FromAddr(const IpAddr& addr, int bits) {
  ParsedPrefix p;
  p.V4 = addr.Is4();
  p.Bits = bits;
  const auto b = addr.bytes();
  std::copy(b.begin(), b.end(), p.Bytes.begin());
  return p;
}

ParsedPrefix FromKey4(uint32_t key, int bits) {
  ParsedPrefix p;
  p.V4 = true;
  p.Bits = bits;
  for (int i = 0; i < 4; ++i) p.Bytes[i] = static_cast<uint8_t>(key >> (24 - 8 * i));
  return p;
}

Result<ParsedPrefix> ParseAddrOrPrefix(std::string_view text) {
  // Without a slash the prefix parser can only fail; skip its error text.
  if (text.find('/') != std::string_view::npos) {
    if (auto prefix = ParsePrefix(text)) return FromAddr(prefix->addr(), prefix->bits());
  } else if (auto key = ParseDottedQuad(text)) {
    return FromKey4(*key, 32);
  } else if (auto key = ParsePlainIPv6(text)) {
    ParsedPrefix p;
    p.Bits = 128;
    for (int i = 15; i >= 0; --i, *key >>= 8) p.Bytes[i] = static_cast<uint8_t>(*key);
    return p;
  }
  auto addr = ParseAddr(text);
  if (!addr) return std::unexpected(addr.error());
  return FromAddr(*addr, addr->BitLen());
}

std::string NormalizeMac(std::string_view mac) {
  std::string out(mac);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes the first `value` from `list`, keeping the order of the rest.
template <typename T, typename U>
void EraseFirst(std::vector<T>& list, const U& value) {
  if (auto it = std::find(list.begin(), list.end(), value); it != list.end()) list.erase(it);
}

}  // namespace

struct Index::Impl {
  PrefixTable<32> ipv4_tree;
  PrefixTable<128> ipv6_tree;
  int64_t ip_keys = 0;  // interfaces with an IP list, possibly empty
  InterfaceTable ifaces;
  PrefixListPool<4> ipv4_lists;
  PrefixListPool<16> ipv6_lists;
  // MACs in the usual hex form, by their 48-bit value.
  MacTable macs;
  MacListPool mac_lists;
  // Any other text, normalised: its owners in order, and per interface.
  std::unordered_map<std::string, std::vector<uint32_t>> text_macs;
  std::unordered_map<uint32_t, std::vector<std::string>> iface_text_macs;

  // Takes `id` out of the owners of the text MAC, forgetting it when no
  // owner is left.
  void RemoveTextOwner(const std::string& mac, uint32_t id) {
    auto it = text_macs.find(mac);
    if (it == text_macs.end()) return;
    EraseFirst(it->second, id);
    if (it->second.empty()) text_macs.erase(it);
  }

  // Inserts into the family's table, moving the table reference from the
  // previous owner of an equal prefix to `id`.
  void TableInsert(const ParsedPrefix& p, uint32_t id) {
    const auto old =
        p.V4 ? ipv4_tree.Insert(p.Key4(), p.Bits, id) : ipv6_tree.Insert(p.Key6(), p.Bits, id);
    ++ifaces[id].TableRefs;
    if (old) {
      --ifaces[*old].TableRefs;
      ifaces.ReleaseIfUnused(*old);
    }
  }

  // Deletes from the family's table whoever owns the entry.
  void TableDelete(bool v4, Uint128 key, int bits) {
    const auto old =
        v4 ? ipv4_tree.Delete(static_cast<uint32_t>(key), bits) : ipv6_tree.Delete(key, bits);
    if (!old) return;
    --ifaces[*old].TableRefs;
    ifaces.ReleaseIfUnused(*old);
  }
};

Index::Index() : impl_(std::make_unique<Impl>()) {}
Index::~Index() = default;

Status Index::AddIP(const std::string& iface, std::string_view ip_or_prefix) {
  auto parsed = ParseAddrOrPrefix(ip_or_prefix);
  if (!parsed) return std::unexpected(parsed.error());
  const ParsedPrefix& p = *parsed;

  std::unique_lock lock(mu_);
  Impl& d = *impl_;
  const uint32_t id = d.ifaces.FindOrAdd(iface);
  d.TableInsert(p, id);
  InterfaceEntry& e = d.ifaces[id];
  if (!e.HasIpKey) {
    e.HasIpKey = true;
    ++d.ip_keys;
  }
  if (p.V4) {
    d.ipv4_lists.Add(id, e.Ipv4List, p.Bytes4(), p.Bits);
  } else {
    d.ipv6_lists.Add(id, e.Ipv6List, p.Bytes, p.Bits);
  }
  return {};
}

Status Index::RemoveIP(const std::string& iface, std::string_view ip_or_prefix) {
  auto parsed = ParseAddrOrPrefix(ip_or_prefix);
  if (!parsed) return std::unexpected(parsed.error());
  const ParsedPrefix& p = *parsed;

  std::unique_lock lock(mu_);
  Impl& d = *impl_;
  d.TableDelete(p.V4, p.V4 ? p.Key4() : p.Key6(), p.Bits);
  const uint32_t id = d.ifaces.Find(iface);
  if (id == InterfaceTable::kNone) return {};
  InterfaceEntry& e = d.ifaces[id];
  if (p.V4) {
    d.ipv4_lists.Remove(id, e.Ipv4List, p.Bytes4(), p.Bits);
  } else {
    d.ipv6_lists.Remove(id, e.Ipv6List, p.Bytes, p.Bits);
  }
  return {};
}

LookupResult Index::LookupIP(std::string_view ip) const {
  // Every field is written in place; no valid address allocates.
  LookupResult r;
  r.IP.Assign(ip);
  bool v4 = true;
  uint32_t key4 = 0;
  Uint128 key6 = 0;
  if (auto key = ParseDottedQuad(ip)) {
    key4 = *key;
  } else if (auto key = ParsePlainIPv6(ip)) {
    v4 = false;
    key6 = *key;
  } else {
    auto addr = ParseAddr(ip);
    if (!addr) {
      r.MatchType.Assign(kMatchInvalid);
      return r;
    }
    // A zoned address is contained in no prefix.
    if (!addr->zone().empty()) {
      r.MatchType.Assign(kMatchNotFound);
      return r;
    }
    const ParsedPrefix p = FromAddr(*addr, addr->BitLen());
    v4 = p.V4;
    if (v4) {
      key4 = p.Key4();
    } else {
      key6 = p.Key6();
    }
  }

  static_assert(kPrefixTextRoom <= LookupText::kInlineCapacity);
  std::shared_lock lock(mu_);
  const Impl& d = *impl_;
  uint32_t id = 0;
  // Writes the match type and the prefix of `table`'s match, if any.
  auto found = [&](const auto& table, auto key, int host_len, auto put_prefix) {
    const auto m = table.Lookup(key);
    if (!m) return false;
    id = m->Value;
    // In a large index the name is likely a cache miss: start it, and write
    // the other fields meanwhile.
    d.ifaces.PrefetchName(id);
    r.MatchType.Assign(m->Len == host_len ? kMatchExact : kMatchPrefix);
    r.Prefix.Fill([&](char* out) { return put_prefix(out, m->Key, m->Len); });
    return true;
  };
  const bool hit =
      v4 ? found(d.ipv4_tree, key4, 32,
                 [](char* out, uint32_t k, int len) { return PutPrefixText4(out, k, len); })
         : found(d.ipv6_tree, key6, 128,
                 [](char* out, Uint128 k, int len) { return PutPrefixText6(out, k, len); });
  if (!hit) {
    lock.unlock();
    r.MatchType.Assign(kMatchNotFound);
    return r;
  }
  if (d.ifaces.HasShortName(id)) {
    r.Interface.Fill([&](char* out) { return d.ifaces.PutShortName(id, out); });
  } else {
    r.Interface.Assign(d.ifaces.Name(id));
  }
  return r;
}

std::ostream& operator<<(std::ostream& os, const LookupResult& r) {
  return os << "{IP=\"" << r.IP << "\" Interface=\"" << r.Interface << "\" MatchType=\""
            << r.MatchType << "\" Prefix=\"" << r.Prefix << "\"}";
}

void Index::AddMAC(const std::string& iface, std::string_view mac) {
  const std::optional<uint64_t> key = ParseMacKey(mac);
  std::unique_lock lock(mu_);
  Impl& d = *impl_;
  const uint32_t id = d.ifaces.FindOrAdd(iface);
  InterfaceEntry& e = d.ifaces[id];
  if (key) {
    if (!d.macs.Add(*key, id)) return;
    d.mac_lists.Push(e.MacList, *key);
  } else {
    std::string norm = NormalizeMac(mac);
    std::vector<uint32_t>& owners = d.text_macs[norm];
    if (std::find(owners.begin(), owners.end(), id) != owners.end()) return;
    owners.push_back(id);
    d.iface_text_macs[id].push_back(std::move(norm));
  }
  e.HasMacKey = true;
}

void Index::RemoveMAC(const std::string& iface, std::string_view mac) {
  const std::optional<uint64_t> key = ParseMacKey(mac);
  std::unique_lock lock(mu_);
  Impl& d = *impl_;
  const uint32_t id = d.ifaces.Find(iface);
  if (id == InterfaceTable::kNone) return;
  if (key) {
    if (d.macs.Remove(*key, id)) d.mac_lists.Remove(d.ifaces[id].MacList, *key);
    return;
  }
  const std::string norm = NormalizeMac(mac);
  d.RemoveTextOwner(norm, id);
  if (auto it = d.iface_text_macs.find(id); it != d.iface_text_macs.end()) {
    EraseFirst(it->second, norm);
    if (it->second.empty()) d.iface_text_macs.erase(it);
  }
}

std::optional<std::vector<std::string>> Index::LookupMAC(std::string_view mac) const {
  const std::optional<uint64_t> key = ParseMacKey(mac);
  const std::string norm = key ? std::string() : NormalizeMac(mac);
  std::shared_lock lock(mu_);
  const Impl& d = *impl_;
  std::vector<std::string> names;
  if (key) {
    if (!d.macs.ForEachOwner(*key, [&](uint32_t id) { names.emplace_back(d.ifaces.Name(id)); })) {
      return std::nullopt;
    }
    return names;
  }
  auto it = d.text_macs.find(norm);
  if (it == d.text_macs.end() || it->second.empty()) return std::nullopt;
  names.reserve(it->second.size());
  for (uint32_t id : it->second) names.emplace_back(d.ifaces.Name(id));
  return names;
}

void Index::RemoveInterface(const std::string& iface) {
  std::unique_lock lock(mu_);
  Impl& d = *impl_;
  const uint32_t id = d.ifaces.Find(iface);
  if (id == InterfaceTable::kNone) return;
  InterfaceEntry& e = d.ifaces[id];
  // Removed from the tables even where another interface has since taken
  // the prefix over.
  d.ipv4_lists.Drain(id, e.Ipv4List, [&](const std::array<uint8_t, 4>& a, int bits) {
    const uint32_t key = uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
    d.TableDelete(true, key, bits);
  });
  d.ipv6_lists.Drain(id, e.Ipv6List, [&](const std::array<uint8_t, 16>& a, int bits) {
    Uint128 key = 0;
    for (uint8_t b : a) key = key << 8 | b;
    d.TableDelete(false, key, bits);
  });
  if (e.HasIpKey) {
    e.HasIpKey = false;
    --d.ip_keys;
  }
  d.mac_lists.Drain(e.MacList, [&](uint64_t key) { d.macs.Remove(key, id); });
  if (auto it = d.iface_text_macs.find(id); it != d.iface_text_macs.end()) {
    for (const std::string& mac : it->second) d.RemoveTextOwner(mac, id);
    d.iface_text_macs.erase(it);
  }
  e.HasMacKey = false;
  d.ifaces.ReleaseIfUnused(id);
}

IndexStats Index::Stats() const {
  std::shared_lock lock(mu_);
  const Impl& d = *impl_;
  // The prefixes the tables hold. Counting list additions against table
  // removals instead would drift (below zero, or above it for good) once two
  // interfaces share a prefix or one is written with different host bits.
  return IndexStats{
      .IPv4Prefixes = static_cast<int64_t>(d.ipv4_tree.size()),
      .IPv6Prefixes = static_cast<int64_t>(d.ipv6_tree.size()),
      .MACAddresses = static_cast<int64_t>(d.macs.size() + d.text_macs.size()),
      .InterfaceCount = d.ip_keys,
  };
}

size_t Index::TableBytes() const {
  std::shared_lock lock(mu_);
  return impl_->ipv4_tree.reserved_bytes() + impl_->ipv6_tree.reserved_bytes();
}

}  // namespace marrowgate::index
