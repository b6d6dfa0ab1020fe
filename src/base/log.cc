/*
 * Turns log calls into lines of key=value text and hands them to a sink. Log checks the level,
 * Format builds the whole line, and the sink writes it under its own mutex, so threads sharing a
 * sink don't mix their lines. The default logger is copied in and out under a separate lock, so
 * replacing it affects later DefaultLogger calls but not copies already handed out.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>

#include "base/quote.h"

namespace marrowgate {

// The result is unquoted; Format quotes it as a whole, so a list of a and b becomes the one text
// [a b].
std::string LogValue::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(const Time& t) const { return FormatRFC3339Millis(t); }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ' ';
        out += l[i];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v_);
}

void FdLogSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // write may accept only part of the line: after 60 of 100 bytes the loop sends the other 40. The
  // lock is held throughout so that no other line lands in between.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void MemoryLogSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  // Stored without its newline, so that WithMessage can match a message at the very end of a line;
  // All puts it back.
  if (!lines_.back().empty() && lines_.back().back() == '\n') lines_.back().pop_back();
}

std::vector<std::string> MemoryLogSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> MemoryLogSink::WithMessage(std::string_view msg) const {
  // In a formatted line the message is followed by a space or ends the line. Testing for both
  // keeps a search for "up" from finding "upgrade".
  const std::string bare = " msg=" + LogQuote(msg) + " ";
  const std::string end = " msg=" + LogQuote(msg);
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(bare) != std::string::npos ||
        (l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0)) {
      out.push_back(l);
    }
  }
  return out;
}

std::string MemoryLogSink::All() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

void MemoryLogSink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::string LogQuote(std::string_view s) {
  return NeedsLogQuoting(s) ? GoQuote(s) : std::string(s);
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel min_level)
    : sink_(std::move(sink)), min_level_(min_level) {}

Logger Logger::With(std::vector<LogAttr> attrs) const {
  // The new attributes go onto a copy, after the inherited ones; this logger keeps its own list.
  Logger l = *this;
  for (auto& a : attrs) l.fixed_.push_back(std::move(a));
  return l;
}

namespace {
const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}
}  // namespace

std::string Logger::Format(const Time& now, LogLevel level, std::string_view msg,
                           std::span<const LogAttr> attrs) const {
  std::string line;
  line.reserve(128);
  line += "time=";
  line += FormatRFC3339Millis(now);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += LogQuote(msg);
  auto add = [&line](const LogAttr& a) {
    line += ' ';
    line += LogQuote(a.Key);
    line += '=';
    line += LogQuote(a.Value.Text());
  };
  // Fixed attributes come before those of the call. Nothing removes duplicates, so a key given in
  // both appears twice.
  for (const auto& a : fixed_) add(a);
  for (const auto& a : attrs) add(a);
  line += '\n';
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  // Checked first, so a disabled message costs neither a clock reading nor any formatting.
  if (!Enabled(level)) return;
  sink_->Write(
      Format(Time::Now(), level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size())));
}

void Logger::Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const {
  if (!Enabled(level)) return;
  sink_->Write(Format(Time::Now(), level, msg, attrs));
}

namespace {
std::mutex default_mu;
Logger& DefaultSlot() {
  // Until SetDefaultLogger is called, lines go to standard error with kInfo as the minimum level.
  static Logger logger(std::make_shared<FdLogSink>(2), LogLevel::kInfo);
  return logger;
}
}  // namespace

void SetDefaultLogger(const Logger& logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = logger;
}

Logger DefaultLogger() {
  std::lock_guard lock(default_mu);
  // The copy is made before the lock is released, so a concurrent SetDefaultLogger can't change it
  // halfway.
  return DefaultSlot();
}

// Format ends the line itself, so trailing line ends are cut first: "ready\r\n" is logged as
// "ready".
void LogLibraryMessage(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  DefaultLogger().Info(text);
}

}  // namespace marrowgate
