#pragma once

#include <string>
#include <string_view>

namespace marrowgate::metrics {

// Help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view text);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view text);
// A sample value: integers without a fraction, +Inf/-Inf/NaN by name, others
// with enough digits to read back the same double.
std::string FormatValue(double v);

}  // namespace marrowgate::metrics
