/*
 * Implements the request and response types that handlers work on, and the percent-encoding rules
 * behind them. ParseTarget splits a request target, decodes the path and records whether routing
 * must use the raw form, which RoutingPath later obeys. Query parameters stay encoded in RawQuery
 * and are decoded at each call to Query. A Response gathers status, headers and body in memory,
 * and its first status wins until Reset.
 */
#include "api/http.h"

#include <algorithm>

namespace marrowgate::api {
namespace {

// Folds ASCII letters only, independent of the locale; texts of different length are unequal.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so decoded text is not examined again: "%2541" gives "%41", not "A".
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 << 4 | 15 = 47, the slash.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A percent sign falls to the default and needs escaping, so a literal one is encoded as "%25".
bool PathCharNeedsEscape(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// Whether EscapePath(decoded) == raw, without building the encoding.
bool IsCanonicalEncoding(std::string_view decoded, std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t j = 0;
  for (const char ch : decoded) {
    // Unsigned, because a byte from 0x80 up could be negative as a char and would then index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (PathCharNeedsEscape(c)) {
      // The digits must be upper case, so "%c3" counts as non-canonical where "%C3" would match.
      if (j + 3 > raw.size() || raw[j] != '%' || raw[j + 1] != kHex[c >> 4] ||
          raw[j + 2] != kHex[c & 15]) {
        return false;
      }
      j += 3;
    } else {
      // An escape the encoder would not write fails here: "/a%2Fb" decodes to "/a/b", and its
      // second slash meets "%".
      if (j >= raw.size() || raw[j] != ch) return false;
      ++j;
    }
  }
  return j == raw.size();
}

}  // namespace

// The view points into Headers and is valid only while that entry stays unchanged.
std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& h : Headers) {
    if (EqualFold(h.Name, name)) return h.Value;
  }
  return {};
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return {};
}

std::string Request::Query(std::string_view key) const {
  // Pairs split on '&'; a pair holding ';' or a malformed escape is skipped.
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // A pair without "=" is a key with an empty value, which callers cannot tell from an absent
    // key. For "a=1&a=2" the key "a" gives "1".
    const size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return *std::move(v);
  }
  return {};
}

const std::string& Request::RoutingPath() const { return RouteOnRaw ? RawPath : Path; }

std::string_view Response::HeaderValue(std::string_view name) const {
  for (const auto& h : headers_) {
    if (EqualFold(h.Name, name)) return h.Value;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers_, [&](const Header& h) { return EqualFold(h.Name, name); });
  AddHeader(name, value);
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers_.push_back({std::string(name), std::string(value)});
}

void Response::WriteHeader(int status) {
  if (header_written_) return;
  header_written_ = true;
  status_ = status;
}

void Response::Write(std::string_view data) {
  // Has no effect once a status is set, so a handler that wants another status must call
  // WriteHeader before its first Write.
  WriteHeader(200);
  body_.append(data);
}

// Also clears the written flag, so a new status can be set afterwards.
void Response::Reset() { *this = Response(); }

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Must keep to the same character set and upper-case digits as IsCanonicalEncoding, which checks
// against this output.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (PathCharNeedsEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Status ParseTarget(std::string_view target, Request& req) {
  // Absolute form: drop scheme and authority, keep the path.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) {
      req.RawPath = "/";
      req.RawQuery = std::string(target.substr(1));
      req.Path = "/";
      req.RouteOnRaw = false;
      return {};
    }
  }
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
  const size_t q = target.find('?');
  req.RawPath = std::string(target.substr(0, q));
  req.RawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = PathUnescape(req.RawPath);
  // RawPath and RawQuery are already set at this point, while Path and RouteOnRaw keep their
  // former values.
  if (!decoded) return Failf("invalid URL escape in {}", req.RawPath);
  req.Path = *std::move(decoded);
  req.RouteOnRaw = !IsCanonicalEncoding(req.Path, req.RawPath);
  return {};
}

}  // namespace marrowgate::api
