#pragma once

#include <string>
#include <string_view>

namespace marrowgate {

// Double-quoted text with backslash escapes (\n, \t, \", \\, \xNN for bytes
// that are not valid UTF-8, \uNNNN for non-printable characters), the form
// error messages use for names and entries.
std::string GoQuote(std::string_view s);

// Whether a log value must be quoted: empty, or holding a space, '=', '"',
// or a control or non-printable character.
bool NeedsLogQuoting(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 (advancing one byte) for an invalid sequence.
int32_t DecodeUtf8(std::string_view s, size_t& i);

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrintableRune(int32_t r);

}  // namespace marrowgate
