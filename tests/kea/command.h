#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace marrowgate::kea::testing {

// Runs a program (no shell) and returns its standard output and error
// together; a non-zero exit is an error carrying that output.
Result<std::string> RunCommand(const std::vector<std::string>& argv);

// The same, as the given user (through runuser).
Result<std::string> RunCommandAs(const std::string& user, std::vector<std::string> argv);

}  // namespace marrowgate::kea::testing
