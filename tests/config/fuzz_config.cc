// The YAML configuration is written by hand and read once at start-up: no
// text may crash the reader or the checks that follow it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/wildcard.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marrowgate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto cfg = config::Parse(text);
  if (!cfg) return 0;
  (void)cfg->Validate();
  // What the listener and the collector do with the texts and lists.
  for (const auto& pattern : cfg->InterfaceFilters) (void)WildcardMatch(pattern, "custs.100.20");
  for (const auto& pattern : cfg->InterfaceGC.ProtectedPatterns)
    (void)WildcardMatch(pattern, "custs.7");
  for (const auto& prefix : cfg->CustomerPrefixes) {
    // Every configured prefix contains its own address.
    if (!config::PrefixesContain(cfg->CustomerPrefixes, prefix.ToString())) std::abort();
  }
  return 0;
}
