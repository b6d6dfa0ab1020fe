/*
 * Builds middleware: each factory returns a function that takes the next handler and wraps it in a
 * closure. Code before the call to `next` works on the request, such as its identifier or remote
 * address. Code after it reads the response or handles an exception that came out. The closures
 * keep their state by value or in shared pointers, so one wrapped chain can serve many requests.
 */
#include "api/middleware.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <random>
#include <typeinfo>

#include "base/netaddr.h"

namespace marrowgate::api {
namespace {

// Forms the part of generated identifiers that stays fixed for one chain, such as
// "host/Ab3dE5gH7j". The zeroed buffer and the size passed one short keep the name terminated even
// when it is cut.
std::string RequestIDPrefix() {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') {
    std::string_view fallback = "localhost";
    std::copy(fallback.begin(), fallback.end(), host.begin());
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string random;
  // sizeof also counts the terminating NUL, so the - 1 leaves 62 characters to choose from.
  for (int i = 0; i < 10; ++i) random.push_back(kAlphabet[rd() % (sizeof(kAlphabet) - 1)]);
  return fmt::format("{}/{}", host.data(), random);
}

// An address with a zone, such as "fe80::1%eth0", is refused although it parses.
bool ValidIP(std::string_view s) {
  auto addr = ParseAddr(s);
  return addr && addr->zone().empty();
}

// Continues after a short write with the rest of the text, and gives up silently on an error,
// since there is nowhere left to report it.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Call only inside a catch block: the bare `throw` below rethrows the exception in flight, and
// without one it ends the process.
std::string DescribeCurrentException() {
  std::string type = "unknown";
  if (const std::type_info* t = abi::__cxa_current_exception_type(); t != nullptr) {
    int status = 0;
    // The demangled name is allocated with malloc, hence the free below, which also accepts null.
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    type = status == 0 && name != nullptr ? name : t->name();
    std::free(name);
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", type, e.what());
  } catch (...) {
    return type;
  }
}

}  // namespace

Middleware RequestID() {
  return [](Handler next) -> Handler {
    // Made once per wrapped chain and shared, so copies of the handler draw from one sequence.
    auto prefix = std::make_shared<const std::string>(RequestIDPrefix());
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    return [next = std::move(next), prefix, counter](Request& req, Response& res) {
      if (std::string_view id = req.HeaderValue("X-Request-Id"); !id.empty()) {
        req.RequestId = std::string(id);
      } else {
        // fetch_add returns the old value, so the first request gets 000001. Six digits is a
        // minimum width: the millionth prints as 1000000. Relaxed order is enough because only
        // distinct numbers matter.
        req.RequestId =
            fmt::format("{}-{:06d}", *prefix, counter->fetch_add(1, std::memory_order_relaxed) + 1);
      }
      next(req, res);
    };
  };
}

Middleware RealIP() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      // The first non-empty header decides. If its value is not a valid address, the later headers
      // are not tried and RemoteAddr stays as it was.
      std::string_view ip;
      if (auto v = req.HeaderValue("True-Client-IP"); !v.empty()) {
        ip = v;
      } else if (auto v = req.HeaderValue("X-Real-IP"); !v.empty()) {
        ip = v;
      } else if (auto v = req.HeaderValue("X-Forwarded-For"); !v.empty()) {
        ip = v.substr(0, v.find(','));
      }
      if (!ip.empty() && ValidIP(ip)) req.RemoteAddr = std::string(ip);
      next(req, res);
    };
  };
}

Middleware Recoverer(int fd) {
  return [fd](Handler next) -> Handler {
    return [next = std::move(next), fd](Request& req, Response& res) {
      try {
        next(req, res);
      } catch (...) {
        std::string text = fmt::format("panic: {} handling {} {}\n", DescribeCurrentException(),
                                       req.Method, req.Path);
        WriteAll(fd, text);
        // Holds at most 64 frames, which are written straight to the descriptor.
        std::array<void*, 64> frames{};
        const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
        ::backtrace_symbols_fd(frames.data(), n, fd);
        res.Reset();
        if (req.HeaderValue("Connection") != "Upgrade") res.WriteHeader(500);
      }
    };
  };
}

Middleware RequestLogger(Logger logger) {
  return [logger = std::move(logger)](Handler next) -> Handler {
    return [next = std::move(next), logger](Request& req, Response& res) {
      // Checked per request, so the clock is not read when DEBUG is off.
      if (!logger.Enabled(LogLevel::kDebug)) {
        next(req, res);
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      // An exception from here skips the log line and passes to the enclosing layer.
      next(req, res);
      const Duration took = std::chrono::steady_clock::now() - start;
      logger.Debug("http request", {{"method", req.Method},
                                    {"path", req.Path},
                                    {"status", res.status()},
                                    {"duration", took}});
    };
  };
}

}  // namespace marrowgate::api
