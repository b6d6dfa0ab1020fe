#pragma once

namespace marrowgate::app {

// Stamped by the build.
extern const char kVersion[];
extern const char kRevision[];
extern const char kBuildTime[];

}  // namespace marrowgate::app
