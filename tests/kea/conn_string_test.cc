/*
 * Covers the two inputs to a database login: the password read from a file and the connection
 * string built around it. Strings with awkward values are handed to libpq's own parser, so the
 * quoting is judged by the library that has to read it.
 */
#include "kea/conn_string.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace marrowgate::kea {
namespace {

class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/mg-kea-pw-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& content) {
    const std::string path = dir_ + "/password";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. A later call replaces the earlier content.
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(PasswordFileTest, SurroundingWhiteSpaceIsRemoved) {
  struct Case {
    const char* Content;
    const char* Want;
  };
  const Case cases[] = {
      {"secret\n", "secret"},
      {"  pass word \t\r\n", "pass word"},
      {"\n\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ReadPasswordFile(Write(c.Content));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.Want);
  }
}

TEST_F(PasswordFileTest, MissingFileIsAnErrorNamingIt) {
  auto got = ReadPasswordFile(dir_ + "/absent");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "open " + dir_ + "/absent: No such file or directory");
}

// What libpq's own parser makes of a connection string.
std::map<std::string, std::string> ParseWithLibpq(const std::string& conn_str) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conn_str.c_str(), &err);
  EXPECT_NE(opts, nullptr) << (err ? err : "");
  if (err) PQfreemem(err);
  std::map<std::string, std::string> out;
  // After a failed parse opts is null, the loop is skipped and the caller compares against an
  // empty map. Options without a value are left out.
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(ConnStringTest, PlainValuesAreQuoted) {
  config::KeaPostgresConfig cfg{
      .Host = "db1", .Port = 5432, .Database = "kea", .User = "marrowgate"};
  EXPECT_EQ(BuildConnString(cfg, "pw"),
            "host='db1' port='5432' dbname='kea' user='marrowgate' password='pw' sslmode=disable");
}

TEST(ConnStringTest, EveryValueMeansExactlyItself) {
  // Each value serves as database, user and password at once. Without quoting, the one with blanks
  // would be read as separate host and port options.
  const char* awkward[] = {
      "with blank", "it's", R"(back\slash)", R"(\')", "x host=evil.example port=1", "'", "=", "",
  };
  for (const char* v : awkward) {
    config::KeaPostgresConfig cfg{.Host = "127.0.0.1", .Port = 6543, .Database = v, .User = v};
    const auto parsed = ParseWithLibpq(BuildConnString(cfg, v));
    const std::map<std::string, std::string> want = {
        {"host", "127.0.0.1"}, {"port", "6543"}, {"dbname", v},
        {"user", v},           {"password", v},  {"sslmode", "disable"},
    };
    // Only the six keys are set: nothing in a value spilled into another option.
    std::map<std::string, std::string> got;
    // libpq may also report options of its own with an empty value, and these are ignored. An
    // empty value under an expected key is kept, since the last row wants dbname, user and
    // password present but empty.
    for (const auto& [k, val] : parsed) {
      if (want.contains(k) || !val.empty()) got[k] = val;
    }
    EXPECT_EQ(got, want) << "value: " << v;
  }
}

}  // namespace
}  // namespace marrowgate::kea
