/*
 * Sorts an error into one of three classes by searching its lower-cased text for fixed phrases;
 * the Status overload maps success to kExpected and passes a failure on.
 */
#include "kernel/errors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string>
#include <string_view>

namespace marrowgate::kernel {
namespace {

bool ContainsAny(const std::string& text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

}  // namespace

ErrorClass ClassifyError(const Error& err) {
  std::string text = err.Text();
  // The phrases are lower case, so "File exists" matches only after this; the unsigned char
  // parameter keeps tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 3> kExists = {"file exists", "already exists",
                                                              "object exists"};
  static constexpr std::array<std::string_view, 5> kTransient = {
      "device or resource busy", "temporarily unavailable", "try again", "interrupted",
      "resource temporarily"};
  // Tested first, so a text holding phrases of both lists is kExpected.
  if (ContainsAny(text, kExists)) return ErrorClass::kExpected;
  if (ContainsAny(text, kTransient)) return ErrorClass::kTransient;
  return ErrorClass::kPermanent;
}

ErrorClass ClassifyError(const Status& status) {
  return status ? ErrorClass::kExpected : ClassifyError(status.error());
}

}  // namespace marrowgate::kernel
