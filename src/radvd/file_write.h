#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marrowgate::radvd {

// The steps of replacing the radvd file, kept apart because each failure is
// reported on its own.

// Creates `dir` and its missing parents with mode 0755 (less the umask).
Status MakeDirs(const std::string& dir);
// Writes `data` to `path` (created 0640 less the umask, else truncated) and
// flushes it to stable storage.
Status WriteAndSync(const std::string& path, std::string_view data);
// Renames `from` onto `to` and flushes the directory entry.
Status RenameAndSyncDir(const std::string& from, const std::string& to);

}  // namespace marrowgate::radvd
