#pragma once

#include <string>
#include <vector>

namespace marrowgate::app {

struct Flags {
  std::string Config = "/etc/marrowgate/config.yaml";
  bool Version = false;
  bool Debug = false;
  // Load and validate the configuration, print it and exit.
  bool CheckConfig = false;
  // A state file to summarise without touching it; empty: none.
  std::string CheckState;
};

struct FlagOutcome {
  enum class Kind { kRun, kHelp, kError };
  Kind Action = Kind::kRun;
  app::Flags Flags;
  // For kError: the parse error's text.
  std::string Error;
};

// Parses the arguments after the program name: single or double dash,
// "-name value" and "-name=value", booleans as "-name" or "-name=<bool>";
// parsing stops at the first non-flag argument or after "--".
FlagOutcome ParseFlags(const std::vector<std::string>& args);

// The usage listing: each flag with its type, help text and non-empty default.
std::string Usage(const std::string& program);

}  // namespace marrowgate::app
