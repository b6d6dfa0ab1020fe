/*
 * Gives tests two ways to talk to an HTTP server: a curl child process whose printed output is
 * parsed, and a raw TCP socket that sends exact bytes. Both find status and headers with the same
 * head parser, which takes one block off the front of the text. The raw connection keeps bytes it
 * has received but not yet returned in a buffer, and both of its read methods start from that
 * buffer, so they can follow one another on one connection.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace marrowgate::api::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Parses one "status line, headers, blank line" block at the front of `text`;
// returns the length consumed, or 0 when the block is incomplete.
size_t ParseHead(std::string_view text, Answer& out) {
  // The marker includes the last header's own line break, so the head cut below ends without CRLF
  // and its last line is the one where `eol` is npos.
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string_view head = text.substr(0, end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  const size_t sp = status_line.find(' ');
  // "HTTP/1.1 404 Not Found" yields the three characters after the first space, 404; a line
  // without a space yields 0.
  out.Status = sp == std::string_view::npos
                   ? 0
                   : std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  out.Headers.clear();
  while (eol != std::string_view::npos) {
    // Drops the line handled last, at first the status line, together with its CRLF.
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.Headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return end + 4;
}

}  // namespace

std::vector<std::string> Answer::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : Headers) {
    if (EqualFold(h.Name, name)) out.push_back(h.Value);
  }
  return out;
}

std::string Answer::Value(std::string_view name) const {
  auto v = Values(name);
  return v.empty() ? std::string() : v.front();
}

Result<Answer> Curl(const std::vector<std::string>& args) {
  // ParseHead needs the heads that -i prints before the body. -g and --path-as-is stop curl from
  // expanding brackets and squashing dot segments, so a target is sent as the test wrote it.
  std::vector<std::string> argv = {"curl", "-sS", "-i", "-g", "--path-as-is", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer into the strings of `argv`, which must stay unchanged until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Wrap("pipe", ErrnoError(errno));
  UniqueFd rd(fds[0]), wr(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), 1);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno.
  const int err = posix_spawnp(&pid, "curl", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Wrap("starting curl", ErrnoError(err));
  // While the parent holds a write end, the read loop below would never see end of file.
  wr.Reset();
  std::string text;
  char buf[65536];
  while (true) {
    // The pipe is drained before waiting for the child; the other way round, curl could block on a
    // full pipe and never exit.
    const ssize_t n = ::read(rd.get(), buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    return Failf("curl exited with status {}; output: {}", WEXITSTATUS(wstatus), text);
  }
  Answer answer;
  std::string_view rest = text;
  while (true) {
    const size_t used = ParseHead(rest, answer);
    if (used == 0) return Failf("curl printed no complete answer: {}", text);
    rest.remove_prefix(used);
    // An interim head such as 100 Continue is followed by another head. Each ParseHead call
    // overwrites status and headers, so the final answer's remain.
    if (answer.Status >= 200 || !rest.starts_with("HTTP/")) break;
  }
  answer.Body = std::string(rest);
  return answer;
}

Result<Answer> Fetch(const std::string& addr, const std::string& target,
                     const std::string& method) {
  return Curl({"-X", method, "http://" + addr + target});
}

Result<RawConnection> RawConnection::Dial(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    return Failf("bad address {}", addr);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Wrap("socket", ErrnoError(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    return Wrap("connect", ErrnoError(errno));
  return RawConnection(std::move(fd));
}

Status RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error instead of a SIGPIPE that would
    // kill the test. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return Wrap("send", ErrnoError(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string RawConnection::ReadUntilClose(std::chrono::milliseconds timeout, bool* closed) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes that ReadAnswers received beyond its last answer count as received here too.
  std::string out = std::exchange(pending_, {});
  *closed = false;
  while (true) {
    // Rounded up, so that even a 1 ms timeout polls once.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
    if (n <= 0) {
      *closed = true;
      // An orderly end gives n == 0; both ends set `closed`, but only ECONNRESET counts as a
      // reset.
      reset_ = n < 0 && errno == ECONNRESET;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::vector<Answer>> RawConnection::ReadAnswers(size_t n,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Answer> answers;
  while (answers.size() < n) {
    Answer a;
    // Parsing comes before polling, so answers already buffered are returned without waiting on
    // the socket.
    const size_t head = ParseHead(pending_, a);
    if (head > 0) {
      // A missing Content-Length reads as 0, an empty body. With a 90-byte head and length 2, the
      // answer is complete at 92 bytes; until then the head is parsed again after each receive.
      const size_t length = static_cast<size_t>(std::atoll(a.Value("Content-Length").c_str()));
      if (pending_.size() >= head + length) {
        a.Body = pending_.substr(head, length);
        pending_.erase(0, head + length);
        answers.push_back(std::move(a));
        continue;
      }
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Failf("timed out with {} of {} answers; have: {}", answers.size(), n, pending_);
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t got = ::recv(fd_.get(), buf, sizeof(buf), 0);
    if (got <= 0) return Failf("connection closed after {} of {} answers", answers.size(), n);
    pending_.append(buf, static_cast<size_t>(got));
  }
  return answers;
}

}  // namespace marrowgate::api::testing
