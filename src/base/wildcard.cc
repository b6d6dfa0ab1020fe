/*
 * Matches a name against a pattern by cutting the pattern at its stars and matching the pieces
 * from left to right. ScanChunk takes off one piece with the stars before it, MatchChunk tests
 * that piece at one position, and WildcardMatch slides a starred piece along the name, not letting
 * the star cross a '/'. WildcardValid walks the same pieces first, so a syntax error is reported
 * even when the name would fail early.
 */
#include "base/wildcard.h"

#include "base/quote.h"

namespace marrowgate {
namespace {

struct BadPattern {};

// A negative result from DecodeUtf8 becomes U+FFFD, the replacement character, so undecodable
// input still compares as a code point.
int32_t NextRune(std::string_view s, size_t& i) {
  int32_t r = DecodeUtf8(s, i);
  return r < 0 ? 0xfffd : r;
}

// Reads one class character (possibly escaped) from chunk at i.
bool ClassChar(std::string_view chunk, size_t& i, int32_t* out) {
  // A bare '-' or ']' is not a class character, so [-a], [a-] and []a] are malformed unless it is
  // escaped.
  if (i >= chunk.size() || chunk[i] == '-' || chunk[i] == ']') return false;
  if (chunk[i] == '\\') {
    ++i;
    if (i >= chunk.size()) return false;
  }
  *out = NextRune(chunk, i);
  return i <= chunk.size();
}

// Matches `chunk` (no '*') against the start of s. Returns the rest of s on
// success. Sets *bad on a malformed chunk.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* bad) {
  bool failed = false;  // keep scanning a failed chunk to detect bad patterns
  size_t ci = 0, si = 0;
  while (ci < chunk.size()) {
    // Once failed is set, s is no longer read, which keeps s[si] below in bounds.
    if (!failed && si >= s.size()) failed = true;
    switch (chunk[ci]) {
      case '[': {
        int32_t r = 0;
        if (!failed) r = NextRune(s, si);
        ++ci;
        bool negated = false;
        if (ci < chunk.size() && chunk[ci] == '^') {
          negated = true;
          ++ci;
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // A ']' closes the class only after at least one entry. An unclosed class runs into
          // ClassChar's end check and is malformed.
          if (ci < chunk.size() && chunk[ci] == ']' && nrange > 0) {
            ++ci;
            break;
          }
          int32_t lo, hi;
          if (!ClassChar(chunk, ci, &lo)) {
            *bad = true;
            return false;
          }
          hi = lo;
          if (ci < chunk.size() && chunk[ci] == '-') {
            ++ci;
            if (!ClassChar(chunk, ci, &hi)) {
              *bad = true;
              return false;
            }
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // For [^a-c] and 'b', match and negated are both true, so the chunk fails; for 'd' they
        // differ and matching goes on.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[si] == '/') failed = true;
          NextRune(s, si);
        }
        ++ci;
        break;
      case '\\':
        ++ci;
        if (ci >= chunk.size()) {
          *bad = true;
          return false;
        }
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[ci] != s[si]) failed = true;
          ++si;
        }
        ++ci;
        break;
    }
  }
  if (failed) return false;
  *rest = s.substr(si);
  return true;
}

// Splits off the leading stars and the chunk up to the next unescaped star.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  // A star inside a class is literal, so a*[*]b splits into a and, after the star, [*]b.
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

}  // namespace

bool WildcardValid(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, &star, &chunk);
    bool bad = false;
    std::string_view rest;
    // Match against the empty string only to walk the chunk's syntax.
    MatchChunk(chunk, "", &rest, &bad);
    if (bad) return false;
  }
  return true;
}

Result<bool> WildcardMatch(std::string_view pattern, std::string_view name) {
  if (!WildcardValid(pattern)) return Fail("syntax error in pattern");
  std::string_view p = pattern;
  std::string_view s = name;
  while (!p.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(p, &star, &chunk);
    bool bad = false;
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a '/'.
      return s.find('/') == std::string_view::npos;
    }
    std::string_view rest;
    // The last piece must use up the whole name; otherwise a starred one is tried further along.
    if (MatchChunk(chunk, s, &rest, &bad) && (rest.empty() || !p.empty())) {
      s = rest;
      continue;
    }
    if (star) {
      bool found = false;
      // Each step lets the star take one more byte, up to the next '/'. For *b on abb, i = 0
      // leaves a rest of b and is passed over, then i = 1 reaches the end of the name and matches.
      for (size_t i = 0; i < s.size() && s[i] != '/'; ++i) {
        if (MatchChunk(chunk, s.substr(i + 1), &rest, &bad)) {
          if (p.empty() && !rest.empty()) continue;
          s = rest;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    return false;
  }
  return s.empty();
}

}  // namespace marrowgate
