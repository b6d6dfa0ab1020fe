#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace marrowgate::api::testing {

// One HTTP answer as a client received it.
struct Answer {
  int Status = 0;
  std::vector<Header> Headers;
  std::string Body;

  // Every value of the header, in order (names compare case-insensitively).
  std::vector<std::string> Values(std::string_view name) const;
  std::string Value(std::string_view name) const;
};

// Runs curl (no shell) with `args` after "-sS -i -g --path-as-is" and parses
// the last answer it printed.
Result<Answer> Curl(const std::vector<std::string>& args);
// GET (or `method`) of http://<addr><target>.
Result<Answer> Fetch(const std::string& addr, const std::string& target,
                     const std::string& method = "GET");

// A plain TCP connection for what curl cannot do: pipelining, partial
// requests, going away in the middle.
class RawConnection {
 public:
  static Result<RawConnection> Dial(const std::string& addr);
  Status Send(std::string_view bytes);
  // Everything received until the peer closes or `timeout` passes.
  // `closed` tells which of the two happened; reset() whether the close was
  // a reset rather than an orderly end.
  std::string ReadUntilClose(std::chrono::milliseconds timeout, bool* closed);
  bool reset() const { return reset_; }
  // Reads until `n` complete answers (by Content-Length) have arrived.
  Result<std::vector<Answer>> ReadAnswers(size_t n, std::chrono::milliseconds timeout);
  void Close() { fd_.Reset(); }

 private:
  explicit RawConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::string pending_;
  bool reset_ = false;
};

}  // namespace marrowgate::api::testing
