#pragma once

#include <string_view>

#include "base/time.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/faulty_file_system.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace marrowgate::testing {

inline Time T(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

}  // namespace marrowgate::testing
