/*
 * Reads a password from a file and formats database settings as a PostgreSQL keyword=value
 * connection string, quoting the variable values.
 */
#include "kea/conn_string.h"

#include "base/read_file.h"

namespace marrowgate::kea {

namespace {
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
}  // namespace

Result<std::string> ReadPasswordFile(const std::string& path) {
  auto read = ReadFile(path);
  if (!read) return std::unexpected(read.error());
  const std::string& content = *read;
  const size_t first = content.find_first_not_of(kWhiteSpace);
  // An empty or all-whitespace file gives an empty password, not an error.
  if (first == std::string::npos) return std::string();
  const size_t last = content.find_last_not_of(kWhiteSpace);
  return content.substr(first, last - first + 1);
}

std::string QuoteConnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (const char c : value) {
    // The added backslash keeps a quote from ending the value early: a'b becomes 'a\'b'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string BuildConnString(const config::KeaPostgresConfig& cfg, std::string_view password) {
  // Quotes matter for empty values too: after a bare "password=" libpq would skip the space and
  // take "sslmode=disable" as the password.
  return fmt::format("host={} port={} dbname={} user={} password={} sslmode=disable",
                     QuoteConnValue(cfg.Host), QuoteConnValue(std::to_string(cfg.Port)),
                     QuoteConnValue(cfg.Database), QuoteConnValue(cfg.User),
                     QuoteConnValue(password));
}

}  // namespace marrowgate::kea
