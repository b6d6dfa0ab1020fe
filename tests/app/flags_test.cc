/*
 * Holds ParseFlags to its command-line grammar and Usage to its exact text. A table feeds argument
 * lists to the parser and compares the action first, because the action decides which fields are
 * compared next: flag values for a run, the message for an error. The two check flags have their
 * own test, since the table has no columns for them.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace marrowgate::app {
namespace {

using Kind = FlagOutcome::Kind;

TEST(Flags, ParsesForms) {
  // Parsing ends at the first argument that is not a flag, so "-debug extra -version" leaves
  // version false; "--" ends it too. A flag that needs a value takes the next argument whatever it
  // looks like: "-config -debug" gives the path "-debug" and leaves debug off.
  struct Case {
    std::vector<std::string> Args;
    FlagOutcome::Kind Action;
    std::string Config;
    bool version, debug;
    std::string Error;
  } cases[] = {
      {{}, Kind::kRun, "/etc/marrowgate/config.yaml", false, false, ""},
      {{"-config", "/x.yaml"}, Kind::kRun, "/x.yaml", false, false, ""},
      {{"--config=/y.yaml", "-debug"}, Kind::kRun, "/y.yaml", false, true, ""},
      {{"-version=true", "--debug=false"},
       Kind::kRun,
       "/etc/marrowgate/config.yaml",
       true,
       false,
       ""},
      {{"-debug", "extra", "-version"}, Kind::kRun, "/etc/marrowgate/config.yaml", false, true, ""},
      {{"--", "-version"}, Kind::kRun, "/etc/marrowgate/config.yaml", false, false, ""},
      {{"-config", "-debug"}, Kind::kRun, "-debug", false, false, ""},
      {{"-h"}, Kind::kHelp, "", false, false, ""},
      {{"--help"}, Kind::kHelp, "", false, false, ""},
      {{"-verbose"}, Kind::kError, "", false, false, "flag provided but not defined: -verbose"},
      {{"-config"}, Kind::kError, "", false, false, "flag needs an argument: -config"},
      {{"-debug=yes"},
       Kind::kError,
       "",
       false,
       false,
       "invalid boolean value \"yes\" for -debug: parse error"},
      {{"---config=x"}, Kind::kError, "", false, false, "bad flag syntax: ---config=x"},
  };
  for (const auto& c : cases) {
    const auto out = ParseFlags(c.Args);
    const std::string label = c.Args.empty() ? "(none)" : c.Args[0];
    ASSERT_EQ(out.Action, c.Action) << label;
    // Help and error rows carry filler in the flag columns, so these are compared for a run only.
    if (c.Action == Kind::kRun) {
      EXPECT_EQ(out.Flags.Config, c.Config) << label;
      EXPECT_EQ(out.Flags.Version, c.version) << label;
      EXPECT_EQ(out.Flags.Debug, c.debug) << label;
    }
    if (c.Action == Kind::kError) {
      EXPECT_EQ(out.Error, c.Error);
    }
  }
}

TEST(Flags, CheckCommands) {
  // A check request still parses as kRun; only the fields in Flags tell it from a normal start.
  auto out = ParseFlags({"-check-config", "-config=/c.yaml"});
  ASSERT_EQ(out.Action, Kind::kRun);
  EXPECT_TRUE(out.Flags.CheckConfig);
  EXPECT_EQ(out.Flags.Config, "/c.yaml");
  EXPECT_EQ(out.Flags.CheckState, "");

  // Each parse starts from the defaults: Config is back at its default path here, although the
  // previous call set it.
  out = ParseFlags({"--check-state", "/var/lib/marrowgate/registry.json", "-check-config=false"});
  ASSERT_EQ(out.Action, Kind::kRun);
  EXPECT_FALSE(out.Flags.CheckConfig);
  EXPECT_EQ(out.Flags.CheckState, "/var/lib/marrowgate/registry.json");
  EXPECT_EQ(out.Flags.Config, "/etc/marrowgate/config.yaml");

  out = ParseFlags({"-check-state"});
  ASSERT_EQ(out.Action, Kind::kError);
  EXPECT_EQ(out.Error, "flag needs an argument: -check-state");
}

TEST(Flags, UsageListing) {
  // Options are in alphabetical order, and only -config shows a default.
  EXPECT_EQ(Usage("marrowgate"),
            "Usage of marrowgate:\n"
            "  -check-config\n"
            "    \tValidate the configuration, print the effective values and exit\n"
            "  -check-state string\n"
            "    \tSummarise the state file at this path without changing it and exit\n"
            "  -config string\n"
            "    \tPath to configuration file (default \"/etc/marrowgate/config.yaml\")\n"
            "  -debug\n"
            "    \tEnable debug logging\n"
            "  -version\n"
            "    \tShow version and exit\n");
}

}  // namespace
}  // namespace marrowgate::app
