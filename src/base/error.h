#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace marrowgate {

// An error value: a message and the error that caused it. Text() joins the
// chain as "outer: inner: innermost", which is what logs and callers see.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The whole chain as one text.
  std::string Text() const;
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The errno (or other numeric code) of the innermost error that carries one.
  int code() const;
  // True when some error of the chain carries `code`.
  bool Has(int code) const;

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "context: cause".
inline std::unexpected<Error> Wrap(std::string context, Error cause) {
  return std::unexpected<Error>(Error(std::move(context), std::move(cause)));
}

// An error from an errno value, with the C library's text ("File exists").
Error ErrnoError(int err);
// "<op> <path>: <errno text>", carrying the errno.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace marrowgate

template <>
struct fmt::formatter<marrowgate::Error> : fmt::formatter<std::string_view> {
  auto format(const marrowgate::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
