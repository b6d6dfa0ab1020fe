#pragma once

#include <string>

#include "api/http.h"
#include "base/log.h"

namespace marrowgate::api {

// Gives each request an identifier: its X-Request-Id header when non-empty,
// else a generated "<host>/<random>-<counter>".
Middleware RequestID();

// Replaces the remote address by True-Client-IP, else X-Real-IP, else the
// first entry of X-Forwarded-For, when that value is a valid IP address.
Middleware RealIP();

// Turns an exception escaping the inner layers into a 500 with an empty body
// (no status is forced for a "Connection: Upgrade" request), writing the
// failure and a stack trace to `fd`.
Middleware Recoverer(int fd = 2);

// Logs each answered request at DEBUG "http request" with method, path,
// status and duration.
Middleware RequestLogger(Logger logger);

}  // namespace marrowgate::api
