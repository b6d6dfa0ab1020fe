/*
 * Turns the command line into a FlagOutcome and renders the usage text, both driven by the kFlags
 * table. ParseFlags walks the arguments from left to right, finds each name in the table and
 * stores its value, so a repeated flag keeps its last value. The first error or help request ends
 * the walk at once.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace marrowgate::app {
namespace {

enum class ValueType { kString, kBool };

struct FlagDef {
  const char* Name;
  ValueType Type;
  const char* Help;
  const char* DefaultValue;  // shown when non-empty and not false
};

// Sorted by name, which is also the order of the usage listing.
constexpr FlagDef kFlags[] = {
    {"check-config", ValueType::kBool,
     "Validate the configuration, print the effective values and exit", ""},
    {"check-state", ValueType::kString,
     "Summarise the state file at this path without changing it and exit", ""},
    {"config", ValueType::kString, "Path to configuration file", "/etc/marrowgate/config.yaml"},
    {"debug", ValueType::kBool, "Enable debug logging", ""},
    {"version", ValueType::kBool, "Show version and exit", ""},
};

// Matches these spellings exactly, so "yes" or "tRUE" fails; on failure *out is left untouched.
bool ParseBool(const std::string& s, bool* out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

FlagOutcome ParseFlags(const std::vector<std::string>& args) {
  FlagOutcome out;
  auto fail = [&out](std::string msg) {
    out.Action = FlagOutcome::Kind::kError;
    out.Error = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty string also counts as a non-flag argument and ends parsing.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---debug" and "-=x", which carry no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=' only: "-config=a=b" gives the value "a=b", and "-config=" gives an
    // empty value that still counts as present.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.Name) def = &f;
    }
    if (def == nullptr) {
      // Help is not in the table, so it is recognised only after the lookup fails.
      if (name == "h" || name == "help") {
        out.Action = FlagOutcome::Kind::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (def->Type == ValueType::kBool) {
      // A boolean never takes the next argument: "-debug false" turns debug on, and parsing then
      // stops at "false".
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", GoQuote(value), name));
      }
      (name == "debug"     ? out.Flags.Debug
       : name == "version" ? out.Flags.Version
                           : out.Flags.CheckConfig) = b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-config -debug" makes "-debug" the
      // path. Advancing i keeps it from being parsed as a flag.
      value = args[++i];
    }
    (name == "config" ? out.Flags.Config : out.Flags.CheckState) = value;
  }
  return out;
}

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    std::string line = fmt::format("  -{}", f.Name);
    if (f.Type == ValueType::kString) line += " string";
    // Short entries keep the help on the same line, as the flag listing convention goes.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.Help;
    if (f.Type == ValueType::kString && f.DefaultValue[0] != '\0') {
      line += fmt::format(" (default {})", GoQuote(f.DefaultValue));
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace marrowgate::app
