#pragma once

#include <string>

#include "base/error.h"

namespace marrowgate {

// The whole content of the file at `path`. Plain reads, so that every failure
// shows: a stream opens a directory and then just reads nothing. Errors are
// PathError("open" or "read", path, errno).
Result<std::string> ReadFile(const std::string& path);

}  // namespace marrowgate
