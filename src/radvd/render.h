#pragma once

#include <string>
#include <vector>

#include "base/time.h"

namespace marrowgate::radvd {

// One interface block of the file.
struct IfaceData {
  std::string Name;
};

// What one rendering of the file is made from.
struct RenderInput {
  std::string UpdatedAt;
  std::vector<IfaceData> Interfaces;
};

// The radvd configuration: the header, then one block per interface with
// the same policy as the native frame (M and O on, default lifetime 1800 s,
// no prefix), or a disabled `lo` block when there is no interface so that
// radvd still starts.
std::string RenderConfig(const RenderInput& input);

// The header's time stamp: RFC 3339 with whole seconds and the offset of `t`.
std::string FormatTimestamp(const Time& t);

// The input for `names` stamped with `now`.
RenderInput MakeRenderInput(const std::vector<std::string>& names, const Time& now);

}  // namespace marrowgate::radvd
