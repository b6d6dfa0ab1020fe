/*
 * Tests the index that maps addresses, prefixes and MACs to interfaces. The first tests pin single
 * rules, above all where the table of masked prefixes and each interface's own list of prefixes as
 * written come apart. Then random operations are applied both to Index and to Model, a simple
 * version built from maps, and their answers are compared after every step. The last tests put
 * many interfaces through repeated adds and removals and run lookups beside a writer. The random
 * generators have fixed seeds, so a failing step can be repeated.
 */
#include "index/index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "base/netaddr.h"

namespace marrowgate::index {
namespace {

using Names = std::vector<std::string>;

LookupResult Found(std::string ip, std::string iface, std::string_view type, std::string prefix) {
  return {std::move(ip), std::move(iface), std::string(type), std::move(prefix)};
}
// The result carries the text as the caller gave it, so a miss still tells which address was asked
// for.
LookupResult Missing(std::string ip) {
  return {std::move(ip), "", std::string(kMatchNotFound), ""};
}

TEST(IndexTest, HostAddressesAndPrefixes) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.7").has_value());
  ASSERT_TRUE(idx.AddIP("custs.101", "10.0.0.9/24").has_value());
  ASSERT_TRUE(idx.AddIP("custs.102", "10.0.0.5/32").has_value());
  ASSERT_TRUE(idx.AddIP("custs.103", "2001:db8:1::/56").has_value());
  ASSERT_TRUE(idx.AddIP("custs.103", "2001:db8:1::1").has_value());
  // The fields are IPv4 prefixes, IPv6 prefixes, MACs and interfaces. The five adds give three
  // IPv4 and two IPv6 entries under four names, since custs.103 was used twice.
  EXPECT_EQ(idx.Stats(), (IndexStats{3, 2, 0, 4}));

  const LookupResult want[] = {
      Found("10.0.0.7", "custs.100", kMatchExact, "10.0.0.7/32"),
      Found("10.0.0.200", "custs.101", kMatchPrefix, "10.0.0.0/24"),
      Found("10.0.0.5", "custs.102", kMatchExact, "10.0.0.5/32"),
      Found("10.0.0.6", "custs.101", kMatchPrefix, "10.0.0.0/24"),
      Found("2001:db8:1::1", "custs.103", kMatchExact, "2001:db8:1::1/128"),
      Found("2001:DB8:1:ff::2", "custs.103", kMatchPrefix, "2001:db8:1::/56"),
      Missing("10.0.1.1"),
      Missing("2001:db8:2::1"),
  };
  for (const LookupResult& w : want) EXPECT_EQ(idx.LookupIP(w.IP), w) << w.IP;
}

TEST(IndexTest, UnusableLookupTextIsInvalid) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.0/24").has_value());
  for (std::string text :
       {"10.0.0.0/24", "router", "", "10.0.0", "10.0.0.01", "::1%", "fe80::1/64"}) {
    EXPECT_EQ(idx.LookupIP(text), (LookupResult{text, "", "invalid", ""})) << text;
  }
}

TEST(IndexTest, ParseFailureReturnsAddressParserErrorAndChangesNothing) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.1").has_value());
  const IndexStats before = idx.Stats();
  for (std::string text : {"10.0.0.300", "10.0.0.0/33", "not-an-ip", "fe80::1%", ""}) {
    SCOPED_TRACE(text);
    const std::string want = ParseAddr(text).error().Text();
    auto added = idx.AddIP("custs.200", text);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().Text(), want);
    // Uses the interface that does own an entry, so only the text can be the reason for the
    // refusal.
    auto removed = idx.RemoveIP("custs.100", text);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().Text(), want);
  }
  EXPECT_EQ(idx.Stats(), before);
  EXPECT_EQ(idx.LookupIP("10.0.0.1").Interface, "custs.100");
}

TEST(IndexTest, MappedAddressesLiveInTheIPv6Table) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.7").has_value());
  // The mapped form is an IPv6 address and does not find the IPv4 entry with the same last four
  // bytes.
  EXPECT_EQ(idx.LookupIP("::ffff:10.0.0.7"), Missing("::ffff:10.0.0.7"));
  ASSERT_TRUE(idx.AddIP("custs.101", "::ffff:10.0.0.0/104").has_value());
  EXPECT_EQ(idx.Stats().IPv6Prefixes, 1);
  EXPECT_EQ(idx.LookupIP("::ffff:10.0.0.7"),
            Found("::ffff:10.0.0.7", "custs.101", kMatchPrefix, "::ffff:10.0.0.0/104"));
  EXPECT_EQ(idx.LookupIP("10.0.0.7").Interface, "custs.100");
}

TEST(IndexTest, ZoneIsDroppedOnAddAndNeverMatchedOnLookup) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.100", "fe80::1%custs.100").has_value());
  EXPECT_EQ(idx.LookupIP("fe80::1"), Found("fe80::1", "custs.100", kMatchExact, "fe80::1/128"));
  // A zone in the lookup text makes it miss, even when it is the very zone the address was added
  // with.
  EXPECT_EQ(idx.LookupIP("fe80::1%custs.100"), Missing("fe80::1%custs.100"));
  // The list holds the zoneless form, so either text removes it.
  ASSERT_TRUE(idx.RemoveIP("custs.100", "fe80::1%other").has_value());
  EXPECT_EQ(idx.Stats().IPv6Prefixes, 0);
  ASSERT_TRUE(idx.AddIP("custs.100", "fe80::1").has_value());
  // Also checks that the zoneless text can be added again after the removal and leaves nothing
  // behind.
  idx.RemoveInterface("custs.100");
  EXPECT_EQ(idx.Stats(), (IndexStats{0, 0, 0, 0}));
}

TEST(IndexTest, ListKeepsPrefixAsWrittenWhileTableKeepsItMasked) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.9/24").has_value());
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.9/24").has_value());
  EXPECT_EQ(idx.Stats().IPv4Prefixes, 1);

  // The masked form takes the table entry but not the list entry ...
  ASSERT_TRUE(idx.RemoveIP("custs.100", "10.0.0.0/24").has_value());
  EXPECT_EQ(idx.LookupIP("10.0.0.9").MatchType, kMatchNotFound);
  // The table is empty, but custs.100 still counts as an interface because its list still has the
  // prefix as written.
  EXPECT_EQ(idx.Stats(), (IndexStats{0, 0, 0, 1}));
  // ... which RemoveInterface still walks: the prefix, re-added under another
  // interface, goes with it.
  ASSERT_TRUE(idx.AddIP("custs.200", "10.0.0.0/24").has_value());
  idx.RemoveInterface("custs.100");
  EXPECT_EQ(idx.LookupIP("10.0.0.9").MatchType, kMatchNotFound);
  // Now custs.200 is the one left with a list entry and no table entry.
  EXPECT_EQ(idx.Stats(), (IndexStats{0, 0, 0, 1}));
}

TEST(IndexTest, LastAddWinsASharedPrefix) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.0/24").has_value());
  ASSERT_TRUE(idx.AddIP("custs.1", "10.0.0.0/8").has_value());
  ASSERT_TRUE(idx.AddIP("custs.200", "10.0.0.0/24").has_value());
  EXPECT_EQ(idx.LookupIP("10.0.0.1").Interface, "custs.200");
  // Adding again takes the prefix back, although custs.100 already has it in its list.
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.0/24").has_value());
  EXPECT_EQ(idx.LookupIP("10.0.0.1").Interface, "custs.100");
  // The /24 was added three times but is one table entry, and the /8 is the other.
  EXPECT_EQ(idx.Stats().IPv4Prefixes, 2);

  // RemoveInterface of either owner takes the shared prefix out of the
  // table; lookups fall back to the covering /8 although custs.200 still
  // lists the /24.
  idx.RemoveInterface("custs.100");
  EXPECT_EQ(idx.LookupIP("10.0.0.1"), Found("10.0.0.1", "custs.1", kMatchPrefix, "10.0.0.0/8"));
  // What remains is the /8 in the table and the lists of custs.1 and custs.200.
  EXPECT_EQ(idx.Stats(), (IndexStats{1, 0, 0, 2}));
  idx.RemoveInterface("custs.200");
  EXPECT_EQ(idx.Stats(), (IndexStats{1, 0, 0, 1}));

  // RemoveIP does not look at the owner either.
  ASSERT_TRUE(idx.RemoveIP("custs.999", "10.0.0.0/8").has_value());
  EXPECT_EQ(idx.LookupIP("10.0.0.1").MatchType, kMatchNotFound);
  EXPECT_EQ(idx.Stats(), (IndexStats{0, 0, 0, 1}));
}

TEST(IndexTest, PrefixCountsAreWhatTheTablesHold) {
  Index idx;
  // Re-added after the masked form took it out of the table while the list
  // kept it: counting list additions against table removals would end at -1.
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.9/24").has_value());
  ASSERT_TRUE(idx.RemoveIP("custs.100", "10.0.0.0/24").has_value());
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.9/24").has_value());
  EXPECT_EQ(idx.Stats().IPv4Prefixes, 1);
  ASSERT_TRUE(idx.RemoveIP("custs.100", "10.0.0.9/24").has_value());
  EXPECT_EQ(idx.Stats().IPv4Prefixes, 0);

  // Shared by two interfaces, then both removed: that way would stay at 1.
  ASSERT_TRUE(idx.AddIP("custs.100", "2001:db8::7").has_value());
  // The second add changes the owner of the entry and does not create another one.
  ASSERT_TRUE(idx.AddIP("custs.200", "2001:db8::7").has_value());
  EXPECT_EQ(idx.Stats().IPv6Prefixes, 1);
  idx.RemoveInterface("custs.100");
  // The first removal already took the shared entry, so this one must cope with a key that is no
  // longer there, without counting it twice.
  idx.RemoveInterface("custs.200");
  EXPECT_EQ(idx.Stats(), (IndexStats{0, 0, 0, 0}));
}

TEST(IndexTest, InterfaceCountFollowsIPListKeys) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.1").has_value());
  ASSERT_TRUE(idx.AddIP("custs.100", "2001:db8::1").has_value());
  idx.AddMAC("custs.300", "aa:bb:cc:00:11:22");  // MAC-only interfaces are not counted
  ASSERT_TRUE(idx.RemoveIP("custs.100", "10.0.0.1").has_value());
  ASSERT_TRUE(idx.RemoveIP("custs.100", "2001:db8::1").has_value());
  ASSERT_TRUE(idx.RemoveIP("custs.101", "10.0.0.1").has_value());  // creates no key
  // custs.100 has had both its addresses removed and still counts: an emptied list keeps its key
  // until RemoveInterface drops it.
  EXPECT_EQ(idx.Stats(), (IndexStats{0, 0, 1, 1}));
  idx.RemoveInterface("custs.100");
  // Removing an interface that is already gone changes nothing.
  idx.RemoveInterface("custs.100");
  // The MAC of custs.300 is untouched by the removal of custs.100.
  EXPECT_EQ(idx.Stats(), (IndexStats{0, 0, 1, 0}));
}

TEST(IndexTest, MacNormalisationLowersOnlyAToF) {
  Index idx;
  // Each pair is the text given and the form it is stored in. In GG:HH:Zz:aB only the last B
  // changes, because G, H and Z lie outside A to F; separators are not unified either.
  const std::pair<std::string, std::string> cases[] = {
      {"AA:BB:CC:00:11:22", "aa:bb:cc:00:11:22"},
      {"AA-BB-CC-DD-EE-FF", "aa-bb-cc-dd-ee-ff"},
      {"GG:HH:Zz:aB", "GG:HH:Zz:ab"},
      {"not a mac", "not a mac"},
  };
  for (const auto& [given, stored] : cases) {
    idx.AddMAC("custs.100", given);
    EXPECT_EQ(idx.LookupMAC(stored), Names{"custs.100"}) << given;
    EXPECT_EQ(idx.LookupMAC(given), Names{"custs.100"}) << given;
  }
  // Folding does not touch g, h or z, so this text is not the same as the stored one with
  // capitals.
  EXPECT_EQ(idx.LookupMAC("gg:hh:zz:ab"), std::nullopt);
  EXPECT_EQ(idx.Stats().MACAddresses, 4);
}

TEST(IndexTest, MacListsKeepOrderAndOneEntryPerInterface) {
  Index idx;
  idx.AddMAC("custs.100", "AA:BB:CC:00:11:22");
  // The same MAC in another case from the same interface adds no second entry.
  idx.AddMAC("custs.100", "aa:bb:cc:00:11:22");
  idx.AddMAC("custs.300", "aa:bb:cc:00:11:22");
  idx.AddMAC("custs.200", "aa:bb:cc:00:11:22");
  // Owners come back in the order in which they were added, not sorted by name.
  EXPECT_EQ(idx.LookupMAC("aa:bb:cc:00:11:22"), (Names{"custs.100", "custs.300", "custs.200"}));
  EXPECT_EQ(idx.LookupMAC("aa:bb:cc:00:11:23"), std::nullopt);

  idx.RemoveMAC("custs.300", "AA:BB:CC:00:11:22");
  // An interface that does not own the MAC can't take it from the others.
  idx.RemoveMAC("custs.999", "aa:bb:cc:00:11:22");
  EXPECT_EQ(idx.LookupMAC("aa:bb:cc:00:11:22"), (Names{"custs.100", "custs.200"}));
  idx.RemoveInterface("custs.100");
  EXPECT_EQ(idx.LookupMAC("aa:bb:cc:00:11:22"), Names{"custs.200"});
  EXPECT_EQ(idx.Stats().MACAddresses, 1);
  idx.RemoveMAC("custs.200", "aa:bb:cc:00:11:22");
  EXPECT_EQ(idx.LookupMAC("aa:bb:cc:00:11:22"), std::nullopt);
  EXPECT_EQ(idx.Stats().MACAddresses, 0);
}

// Only A-F change case; everything else stays as written.
std::string UpperAToF(std::string s) {
  for (char& c : s) {
    // The shift keeps the position in the alphabet: c becomes 'c' - 'a' + 'A', which is C, while g
    // is out of range and stays. The sum is an int, hence the cast back to char.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}
// The inverse for the same six letters, and the form in which Model is given its MACs, since it
// does no folding of its own.
std::string LowerAToF(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

TEST(IndexTest, HexAndOtherMacTextsStayApartAndFoldCase) {
  Index idx;
  // Each differs from the hex form of the first by a separator, a length or
  // a digit, so each is a MAC of its own.
  const std::pair<std::string, std::string> owners[] = {
      {"AA:BB:CC:00:11:22", "custs.1"},
      {"aa-bb-cc-00-11-22", "custs.2"},
      {"aa:bb:cc:00:11:2", "custs.3"},
      {"aa:bb:cc:00:11:22:", "custs.4"},
      {"", "custs.5"},
      {"foo", "custs.6"},
      {"aa:bb:cc:00:11:2G", "custs.7"},
      {"ff:ff:ff:ff:ff:ff", "custs.8"},
      {"00:00:00:00:00:00", "custs.9"},
  };
  for (const auto& [mac, iface] : owners) idx.AddMAC(iface, mac);
  // Checks that no two of these texts were merged into one key. The signed size is used because
  // the counter is signed.
  EXPECT_EQ(idx.Stats().MACAddresses, std::ssize(owners));
  for (const auto& [mac, iface] : owners) {
    // The given, the upper and the lower spelling must all lead to the same single owner.
    for (const std::string& text : {mac, UpperAToF(mac), LowerAToF(mac)}) {
      EXPECT_EQ(idx.LookupMAC(text), Names{iface}) << text;
    }
  }
  // FOO folds to fOO, which is not foo, and the lower-case g does not match the stored G.
  for (std::string text : {"aa:bb:cc:00:11:23", "aa:bb:cc:00:11:2g", "FOO", " "}) {
    EXPECT_EQ(idx.LookupMAC(text), std::nullopt) << text;
  }

  // Written in the other case, still the same MAC; its neighbours stay.
  idx.RemoveMAC("custs.1", "aa:bB:cc:00:11:22");
  idx.RemoveMAC("custs.2", "AA-BB-CC-00-11-22");
  // Colon and hyphen forms were separate entries with separate owners, so each needed its own
  // removal.
  EXPECT_EQ(idx.LookupMAC("aa:bb:cc:00:11:22"), std::nullopt);
  EXPECT_EQ(idx.LookupMAC("aa-bb-cc-00-11-22"), std::nullopt);
  EXPECT_EQ(idx.LookupMAC("aa:bb:cc:00:11:2"), Names{"custs.3"});
  EXPECT_EQ(idx.Stats().MACAddresses, std::ssize(owners) - 2);
}

TEST(IndexTest, MacOwnersKeepTheirOrderThroughRemovals) {
  // The same story for a MAC in hex form and for one kept as text.
  for (std::string mac : {"02:00:00:00:00:01", "02-00-00-00-00-01"}) {
    SCOPED_TRACE(mac);
    Index idx;
    for (std::string iface : {"custs.1", "custs.2", "custs.3"}) idx.AddMAC(iface, mac);
    idx.RemoveMAC("custs.1", mac);  // the first: the next takes its place
    EXPECT_EQ(idx.LookupMAC(mac), (Names{"custs.2", "custs.3"}));
    // An owner that was removed loses its old place and is treated as new.
    idx.AddMAC("custs.1", mac);  // back, at the end
    EXPECT_EQ(idx.LookupMAC(mac), (Names{"custs.2", "custs.3", "custs.1"}));
    idx.RemoveMAC("custs.3", mac);
    EXPECT_EQ(idx.LookupMAC(mac), (Names{"custs.2", "custs.1"}));
    idx.RemoveMAC("custs.2", mac);
    EXPECT_EQ(idx.LookupMAC(mac), Names{"custs.1"});
    idx.AddMAC("custs.4", mac);
    // Already an owner, so this add changes nothing and custs.1 stays ahead of custs.4.
    idx.AddMAC("custs.1", mac);
    EXPECT_EQ(idx.LookupMAC(mac), (Names{"custs.1", "custs.4"}));
    EXPECT_EQ(idx.Stats().MACAddresses, 1);
    idx.RemoveMAC("custs.1", mac);
    // Repeated on purpose: a second removal must leave custs.4 in place.
    idx.RemoveMAC("custs.1", mac);
    idx.RemoveMAC("custs.4", mac);
    EXPECT_EQ(idx.LookupMAC(mac), std::nullopt);
    EXPECT_EQ(idx.Stats().MACAddresses, 0);
    // After its last owner has gone, the MAC must be usable again, with no trace of the earlier
    // owners.
    idx.AddMAC("custs.2", mac);
    EXPECT_EQ(idx.LookupMAC(mac), Names{"custs.2"});
  }
}

TEST(IndexTest, RemoveInterfaceForgetsItsMacsAndLeavesNoneToItsSuccessor) {
  Index idx;
  // Mixes the hex form with free text and adds some MACs that custs.2 will share, so the removal
  // has to delete some entries whole and only shorten others.
  for (std::string mac : {"02:00:00:00:00:01", "02:00:00:00:00:02", "odd-mac", "02-00"}) {
    idx.AddMAC("custs.1", mac);
  }
  idx.AddMAC("custs.2", "02:00:00:00:00:02");
  idx.AddMAC("custs.2", "odd-mac");
  idx.RemoveInterface("custs.1");
  EXPECT_EQ(idx.LookupMAC("02:00:00:00:00:01"), std::nullopt);
  EXPECT_EQ(idx.LookupMAC("02-00"), std::nullopt);
  EXPECT_EQ(idx.LookupMAC("02:00:00:00:00:02"), Names{"custs.2"});
  EXPECT_EQ(idx.LookupMAC("odd-mac"), Names{"custs.2"});
  EXPECT_EQ(idx.Stats().MACAddresses, 2);

  // custs.1's number is free: the next interface to take it owns nothing,
  // and removing custs.1's old MACs through it changes nothing.
  idx.AddMAC("custs.3", "02:00:00:00:00:03");
  // The MAC belonged to custs.1 and custs.2, never to custs.3, so nothing may change.
  idx.RemoveMAC("custs.3", "02:00:00:00:00:02");
  idx.RemoveMAC("custs.3", "odd-mac");
  EXPECT_EQ(idx.LookupMAC("02:00:00:00:00:02"), Names{"custs.2"});
  EXPECT_EQ(idx.LookupMAC("odd-mac"), Names{"custs.2"});
  EXPECT_EQ(idx.LookupMAC("02:00:00:00:00:03"), Names{"custs.3"});

  idx.RemoveInterface("custs.2");
  idx.RemoveInterface("custs.3");
  EXPECT_EQ(idx.Stats(), (IndexStats{0, 0, 0, 0}));
  // A name that was removed earlier starts from nothing and gets only what is added now.
  idx.AddMAC("custs.1", "02:00:00:00:00:02");
  EXPECT_EQ(idx.LookupMAC("02:00:00:00:00:02"), Names{"custs.1"});
}

// A direct transcription of the index's rules (maps, lists, a linear scan
// for the longest prefix) driven side by side with Index over random
// operations; catches bookkeeping faults such as a recycled interface number
// that still answers for its old name.
class Model {
 public:
  void AddIP(const std::string& iface, const IpPrefix& p) {
    table_[Key(p)] = iface;
    auto& list = ips_[iface];
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  }
  // Takes the table entry whoever owns it, but drops from the list only the prefix written in the
  // same way. A list that becomes empty is left in the map so that Stats still counts the
  // interface.
  void RemoveIP(const std::string& iface, const IpPrefix& p) {
    table_.erase(Key(p));
    if (auto it = ips_.find(iface); it != ips_.end()) {
      auto& l = it->second;
      if (auto pos = std::find(l.begin(), l.end(), p); pos != l.end()) l.erase(pos);
    }
  }
  void AddMAC(const std::string& iface, const std::string& mac) {
    auto& owners = macs_[mac];
    // Returning here keeps the two MAC maps in step: an interface appears once among the owners,
    // and the MAC once in the interface's own list.
    if (std::find(owners.begin(), owners.end(), iface) != owners.end()) return;
    owners.push_back(iface);
    iface_macs_[iface].push_back(mac);
  }
  void RemoveMAC(const std::string& iface, const std::string& mac) {
    if (auto it = macs_.find(mac); it != macs_.end()) {
      std::erase(it->second, iface);
      // An empty owner list must not stay behind, or LookupMAC would return an empty list instead
      // of nothing and Stats would count the MAC.
      if (it->second.empty()) macs_.erase(it);
    }
    if (auto it = iface_macs_.find(iface); it != iface_macs_.end()) std::erase(it->second, mac);
  }
  void RemoveInterface(const std::string& iface) {
    // Goes by the interface's own list, so it also erases a table entry that another interface has
    // taken over since. For an unknown name the brackets create an empty list, which the next line
    // removes again.
    for (const IpPrefix& p : ips_[iface]) table_.erase(Key(p));
    ips_.erase(iface);
    for (const std::string& mac : iface_macs_[iface]) {
      // The entry exists, because a MAC in the interface's list has that interface among its
      // owners.
      std::erase(macs_[mac], iface);
      if (macs_[mac].empty()) macs_.erase(mac);
    }
    iface_macs_.erase(iface);
  }
  // Expects text that parses, since the result is dereferenced unchecked; the random tests pass
  // valid addresses only.
  LookupResult Lookup(const std::string& text) const {
    const IpAddr a = *ParseAddr(text);
    const std::pair<const std::string, std::string>* best = nullptr;
    // Starts below zero so that a /0 prefix, whose length is 0, can still win when nothing longer
    // matches.
    int best_len = -1;
    for (const auto& entry : table_) {
      const IpPrefix p = *ParsePrefix(entry.first);
      // Ties can't occur: two different masked prefixes of equal length never contain the same
      // address.
      if (p.Contains(a) && p.bits() > best_len) {
        best = &entry;
        best_len = p.bits();
      }
    }
    if (best == nullptr) return Missing(text);
    // A match is exact when the prefix is as long as the address, 32 bits for IPv4 or 128 for
    // IPv6.
    return Found(text, best->second, best_len == a.BitLen() ? kMatchExact : kMatchPrefix,
                 best->first);
  }
  std::optional<Names> LookupMAC(const std::string& mac) const {
    auto it = macs_.find(mac);
    if (it == macs_.end()) return std::nullopt;
    return it->second;
  }
  IndexStats Stats() const {
    IndexStats s;
    for (const auto& [key, iface] : table_) {
      ++(key.find(':') == std::string::npos ? s.IPv4Prefixes : s.IPv6Prefixes);
    }
    s.MACAddresses = static_cast<int64_t>(macs_.size());
    s.InterfaceCount = static_cast<int64_t>(ips_.size());
    return s;
  }

 private:
  static std::string Key(const IpPrefix& p) { return p.Masked().ToString(); }

  std::map<std::string, std::string> table_;  // masked prefix text -> interface
  std::map<std::string, std::vector<IpPrefix>> ips_;
  std::map<std::string, Names> macs_;
  std::map<std::string, Names> iface_macs_;
};

// Run once with the few prefixes per interface of a subscriber, and once with
// enough that an interface's list grows long and changes form.
class IndexModelTest : public testing::TestWithParam<bool> {};

TEST_P(IndexModelTest, AgreesWithModelOverRandomOperations) {
  const bool long_lists = GetParam();
  std::mt19937 rng(42);
  auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  // Names up to 15 bytes are stored inline, longer ones apart.
  const std::string ifaces[] = {"custs.100", "custs.101", "custs.4094.4094", "custs.103",
                                "subscriber-interface-with-a-long-name"};
  // Nested and overlapping prefixes, the same prefixes with host bits set,
  // mapped and zoned forms.
  std::vector<std::string> texts = {
      "10.0.0.0/8",        "10.1.0.0/16",    "10.1.2.0/24",     "10.1.2.9/24",
      "10.1.2.3",          "10.1.2.3/32",    "10.1.2.4/31",     "10.1.2.5",
      "10.9.9.9",          "0.0.0.0/0",      "2001:db8::/32",   "2001:db8::/56",
      "2001:db8::1",       "2001:db8::7/56", "::ffff:10.1.2.3", "::ffff:10.1.0.0/112",
      "fe80::1%custs.100", "fe80::1",        "fe80::/10",       "::/0",
  };
  std::vector<std::string> lookups = {"10.1.2.3",        "10.1.2.4",        "10.1.2.5",
                                      "10.1.3.1",        "10.200.0.1",      "11.0.0.1",
                                      "2001:db8::1",     "2001:db8::2",     "2001:db8:0:100::1",
                                      "::ffff:10.1.2.3", "::ffff:10.1.9.9", "fe80::1",
                                      "fe80::2",         "3000::1"};
  if (long_lists) {
    // Host addresses beside the nested prefixes above, 60 of each family.
    for (int n = 1; n <= 60; ++n) {
      texts.push_back(fmt::format("10.1.4.{}", n));
      texts.push_back(fmt::format("2001:db8:0:4::{:x}/128", n));
    }
    for (int n : {1, 7, 30, 60}) {
      lookups.push_back(fmt::format("10.1.4.{}", n));
      lookups.push_back(fmt::format("2001:db8:0:4::{:x}", n));
    }
  }
  const std::string macs[] = {"aa:bb:cc:00:11:22", "AA:BB:CC:00:11:22", "02:00:00:00:00:01",
                              "Ff-EE"};
  auto norm = [](std::string m) {
    for (char& c : m) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return m;
  };
  auto as_prefix = [](const std::string& text) {
    if (auto p = ParsePrefix(text)) return *p;
    const IpAddr a = ParseAddr(text)->WithoutZone();
    return IpPrefix(a, a.BitLen());
  };

  Index idx;
  Model model;
  for (int step = 0; step < 20000; ++step) {
    const std::string iface = pick(ifaces);
    // Of eight outcomes, three add a prefix, two remove one, and one each adds a MAC, removes a
    // MAC or may remove an interface. The last passes a second draw, so an interface goes in about
    // 1 step of 32 with short lists and 1 of 320 with long ones.
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        const std::string text = pick(texts);
        ASSERT_TRUE(idx.AddIP(iface, text).has_value());
        model.AddIP(iface, as_prefix(text));
        break;
      }
      case 3:
      case 4: {
        const std::string text = pick(texts);
        // The pair is drawn without regard to what was added, so many removals meet an absent
        // entry or another interface's prefix, and both sides must treat these alike.
        ASSERT_TRUE(idx.RemoveIP(iface, text).has_value());
        model.RemoveIP(iface, as_prefix(text));
        break;
      }
      case 5: {
        const std::string mac = pick(macs);
        idx.AddMAC(iface, mac);
        model.AddMAC(iface, norm(mac));
        break;
      }
      case 6: {
        const std::string mac = pick(macs);
        idx.RemoveMAC(iface, mac);
        model.RemoveMAC(iface, norm(mac));
        break;
      }
      case 7:
        // Seldom enough, with many prefixes, that lists grow past the
        // length where they change form before they are dropped.
        if (rng() % (long_lists ? 40 : 4) == 0) {
          idx.RemoveInterface(iface);
          model.RemoveInterface(iface);
        }
        break;
    }
    const std::string ip = pick(lookups);
    // Compared after each operation, so the step in the message is the first one where a checked
    // answer differed. The address is random and need not be one the operation touched.
    ASSERT_EQ(idx.LookupIP(ip), model.Lookup(ip)) << "step " << step;
    // Model holds only folded MACs, so the text is folded before both are asked.
    const std::string mac = norm(pick(macs));
    ASSERT_EQ(idx.LookupMAC(mac), model.LookupMAC(mac)) << "step " << step;
    ASSERT_EQ(idx.Stats(), model.Stats()) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, IndexModelTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           // The parameter value false runs as Short and true as Long.
                           return info.param ? "Long" : "Short";
                         });

TEST(IndexTest, MacsAgreeWithModelThroughGrowthAndDrain) {
  // Thousands of MACs come and go in waves, so the MAC map grows several
  // times and then loses most of its keys: a key lost or duplicated on
  // growth or by a deletion inside a probe run shows in the sweeps.
  std::mt19937_64 rng(7);
  std::vector<std::string> macs;
  for (int i = 0; i < 3000; ++i) {
    // Every eighth in the upper half of one vendor's range, the rest anywhere.
    const uint64_t m = i % 8 == 0 ? 0x0250c2000000 | (rng() & 0xffffff) : rng() & 0xffffffffffff;
    // Padded to 12 digits so that small values keep their leading zeros.
    macs.push_back(fmt::format("{:012x}", m));
    // Works from the right so that the positions still to come do not shift: 0250c2000001 first
    // becomes 0250c20000:01 and ends as 02:50:c2:00:00:01.
    for (int pos = 10; pos > 0; pos -= 2) macs.back().insert(pos, ":");
  }
  for (std::string text : {"", "foo", "02-50-c2-00-00-01", "02:50:c2:00:00:0", "02:50:c2:00:00:0g",
                           "02:50:C2:00:00:01:", "Ab:Cd"}) {
    macs.push_back(text);
  }
  std::vector<std::string> ifaces;
  for (int i = 0; i < 40; ++i) ifaces.push_back(fmt::format("custs.{}", i));
  ifaces.push_back("subscriber-interface-with-a-long-name");

  // Index gets a random spelling and Model the folded one, so every comparison also tests the
  // folding. Only lower-case letters are changed, and each with an even chance.
  auto random_case = [&](std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'f' && rng() % 2 == 0) c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  };
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };

  Index idx;
  Model model;
  std::vector<std::pair<std::string, std::string>> added;  // may be stale
  // Checks every MAC in the pool, present or not, so a key lost or duplicated far from the latest
  // operation is found too.
  auto sweep = [&](int step) {
    for (const std::string& mac : macs) {
      ASSERT_EQ(idx.LookupMAC(random_case(mac)), model.LookupMAC(LowerAToF(mac)))
          << "step " << step << " mac " << mac;
    }
    ASSERT_EQ(idx.Stats(), model.Stats()) << "step " << step;
  };
  for (int step = 0; step < 60000; ++step) {
    // Waves: mostly adding for 7500 steps, then mostly removing.
    const bool filling = step / 7500 % 2 == 0;
    const unsigned roll = rng() % 100;
    std::string mac;
    // While filling, 75 rolls in 100 add a MAC and 24 remove one; while draining, 15 add and 84
    // remove. The last roll, or a removal with nothing recorded to remove, drops a whole
    // interface.
    if (roll < (filling ? 75u : 15u)) {
      const std::string iface = pick(ifaces);
      mac = pick(macs);
      idx.AddMAC(iface, random_case(mac));
      model.AddMAC(iface, LowerAToF(mac));
      added.emplace_back(iface, mac);
    } else if (roll < 99 && !added.empty()) {
      // Mostly something added before; sometimes a pair never added.
      std::pair<std::string, std::string> victim;
      if (rng() % 8 != 0) {
        // The chosen pair is replaced by the last one and the end is cut off, which takes constant
        // time; the order of the list does not matter.
        const size_t i = rng() % added.size();
        victim = added[i];
        added[i] = added.back();
        added.pop_back();
      } else {
        victim = {pick(ifaces), pick(macs)};
      }
      mac = victim.second;
      // The pair may have gone already, through RemoveInterface or an earlier removal, in which
      // case neither side should change.
      idx.RemoveMAC(victim.first, random_case(mac));
      model.RemoveMAC(victim.first, LowerAToF(mac));
    } else {
      const std::string iface = pick(ifaces);
      idx.RemoveInterface(iface);
      model.RemoveInterface(iface);
      mac = pick(macs);
    }
    ASSERT_EQ(idx.LookupMAC(mac), model.LookupMAC(LowerAToF(mac))) << "step " << step;
    // True at steps 499, 999 and so on up to 59999, so a full sweep also follows the very last
    // operation.
    if (step % 500 == 499) {
      // A fatal failure inside the lambda returns only from the lambda, so this is needed to stop
      // the test as well.
      ASSERT_NO_FATAL_FAILURE(sweep(step));
    }
  }
  // The last wave drained: the map emptied through deletions alone.
  EXPECT_LT(idx.Stats().MACAddresses, 300);
}

TEST(IndexTest, ManyInterfacesComeAndGo) {
  // Enough names to make the interned-name table grow, collide and recycle.
  Index idx;
  std::mt19937 rng(3);
  std::map<int, bool> present;
  // Gives each number its own address: 300 is 1 * 256 + 44 and becomes 10.1.44.1.
  auto addr = [](int i) { return fmt::format("10.{}.{}.1", i / 256, i % 256); };
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3000; ++i) {
      // In the first round nothing is present, so all 3000 are added. In later rounds about a
      // third of those present are removed and the absent ones return, so names are dropped and
      // added again throughout.
      if (present[i] && rng() % 3 != 0) continue;
      if (present[i]) {
        idx.RemoveInterface(fmt::format("custs.{}", i));
        present[i] = false;
      } else {
        ASSERT_TRUE(idx.AddIP(fmt::format("custs.{}", i), addr(i)).has_value());
        present[i] = true;
      }
    }
    int64_t count = 0;
    for (const auto& [i, here] : present) {
      count += here;
      // Asks for the absent ones too, which would reveal an address still answering for a removed
      // interface or for one that reused its place.
      ASSERT_EQ(idx.LookupIP(addr(i)).Interface, here ? fmt::format("custs.{}", i) : "") << i;
    }
    // An interface that is present has exactly one host address, so both counts are the same.
    EXPECT_EQ(idx.Stats(), (IndexStats{count, 0, 0, count}));
  }
}

TEST(IndexTest, ConcurrentReadersSeeWholeUpdates) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.1", "10.0.0.0/8").has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        // The writer keeps adding and removing the host entry over a fixed /8. A reader may see
        // either state, but a miss or a mix of the two, such as custs.7 with the /8, is an error.
        const LookupResult res = idx.LookupIP("10.0.0.7");
        const bool host = res == Found("10.0.0.7", "custs.7", kMatchExact, "10.0.0.7/32");
        const bool cover = res == Found("10.0.0.7", "custs.1", kMatchPrefix, "10.0.0.0/8");
        if (!host && !cover) ++bad;
        // The results of these two calls are not checked; they only run beside the writer.
        idx.LookupMAC("aa:bb:cc:00:11:22");
        idx.Stats();
      }
    });
  }
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(idx.AddIP("custs.7", "10.0.0.7").has_value());
    idx.AddMAC("custs.7", "aa:bb:cc:00:11:22");
    // Drops the address and the MAC together, so each round starts from the /8 alone.
    idx.RemoveInterface("custs.7");
  }
  // Must come before the threads are destroyed: clearing the vector joins them, and their loops
  // watch this flag only.
  stop = true;
  readers.clear();
  // Read after the join, so no reader can still add to it.
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(idx.Stats(), (IndexStats{1, 0, 0, 1}));
}

}  // namespace
}  // namespace marrowgate::index
