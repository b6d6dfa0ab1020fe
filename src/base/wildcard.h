#pragma once

#include <string_view>

#include "base/error.h"

namespace marrowgate {

// Shell-style match of the whole `name`: '*' any run without '/', '?' one
// character other than '/', '[...]' a class with ranges and a leading '^' for
// negation, '\' quoting the next character. A malformed pattern is an error.
Result<bool> WildcardMatch(std::string_view pattern, std::string_view name);

// Whether the pattern is well formed.
bool WildcardValid(std::string_view pattern);

}  // namespace marrowgate
