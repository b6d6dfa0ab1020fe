#pragma once

#include <string>

#include "config/config.h"

namespace marrowgate::app {

// The effective configuration as -check-config prints it: one "key: value"
// line per setting under the configuration file's key names, durations in
// the file's units. `password_set` tells whether the lease database password
// file holds a password; the password itself is never shown.
std::string DescribeConfig(const config::Config& config, bool password_set);

// Whether the file at `path` can be read and is not empty.
bool PasswordFileSet(const std::string& path);

}  // namespace marrowgate::app
