#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace marrowgate::kea {

// The password file's content with surrounding white space removed.
Result<std::string> ReadPasswordFile(const std::string& path);

// A libpq connection-string value in single quotes, with quotes and
// backslashes escaped, so that blanks, quotes or "key=value" text inside it
// stay part of the value.
std::string QuoteConnValue(std::string_view value);

// "host=… port=… dbname=… user=… password=… sslmode=disable", every value
// quoted. The result holds the password: never log it.
std::string BuildConnString(const config::KeaPostgresConfig& cfg, std::string_view password);

}  // namespace marrowgate::kea
