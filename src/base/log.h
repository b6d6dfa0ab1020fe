#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/inline_string.h"
#include "base/time.h"

namespace marrowgate {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute value of a log record. The empty value prints as <nil>.
class LogValue {
 public:
  LogValue() = default;
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const std::string& s) : v_(s) {}
  LogValue(std::string&& s) : v_(std::move(s)) {}
  LogValue(const char* s) : v_(std::string(s)) {}
  LogValue(const InlineString& s) : v_(s.str()) {}
  LogValue(bool b) : v_(b) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) LogValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  LogValue(double d) : v_(d) {}
  LogValue(Duration d) : v_(d) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  LogValue(const Time& t) : v_(t) {}
  LogValue(const Error& e) : v_(e.Text()) {}
  LogValue(std::vector<std::string> list) : v_(std::move(list)) {}
  template <typename T>
  LogValue(const std::optional<T>& o) {
    if (o) *this = LogValue(*o);
  }
  template <typename T>
  LogValue(const CompactOptional<T>& o) {
    if (o) *this = LogValue(*o);
  }

  // The value's text before quoting.
  std::string Text() const;

 private:
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Duration, Time,
               std::vector<std::string>>
      v_;
};

struct LogAttr {
  std::string Key;
  LogValue Value;
};

// Where formatted lines go; Write gets one whole line with its newline.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line with one write(2) to a file descriptor (stderr by default).
class FdLogSink final : public LogSink {
 public:
  explicit FdLogSink(int fd = 2) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;
};

// Keeps lines in memory, for tests.
class MemoryLogSink final : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // Lines whose msg is exactly `msg`.
  std::vector<std::string> WithMessage(std::string_view msg) const;
  std::string All() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A structured logger writing `time=… level=… msg=… key=value …` lines.
// Copies are cheap and share the sink; With() derives a logger whose records
// carry extra fixed attributes.
class Logger {
 public:
  // A logger that drops everything.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, LogLevel min_level);

  Logger With(std::vector<LogAttr> attrs) const;
  bool Enabled(LogLevel level) const { return sink_ != nullptr && level >= min_level_; }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

  // The formatted line (with newline) for a record at `now`; exposed for tests.
  std::string Format(const Time& now, LogLevel level, std::string_view msg,
                     std::span<const LogAttr> attrs) const;

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel min_level_ = LogLevel::kInfo;
  std::vector<LogAttr> fixed_;
};

// Text of a value as a log line shows it, quoted when it needs to be.
std::string LogQuote(std::string_view s);

// The process-wide logger, for text that library code prints on its own
// (notices, diagnostics): it comes out as an INFO record with the text as msg.
void SetDefaultLogger(const Logger& logger);
Logger DefaultLogger();
void LogLibraryMessage(std::string_view text);

}  // namespace marrowgate
