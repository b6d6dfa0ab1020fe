#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowgate {

// Appends `s` as a quoted JSON string. Escapes `"` and `\`, control
// characters (\n, \r, \t, others as \u00XX), and `<`, `>`, `&`, U+2028 and
// U+2029 (\u003c, \u003e, \u0026, \u2028, \u2029) so that the text is safe to
// embed in HTML and JavaScript; each byte of invalid UTF-8 becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// A small streaming JSON writer into a string.
//
// kIndented is the state file's layout: two spaces per level, every member
// and element on its own line, `{}`/`[]` for empty containers and no newline
// after the last closing bracket. kCompact has no whitespace at all.
//
// The caller is responsible for well-formedness (a Key before each member
// value, balanced Begin/End); the writer only places separators.
class JsonWriter {
 public:
  enum class Layout { kIndented, kCompact };

  explicit JsonWriter(Layout layout = Layout::kCompact) : layout_(layout) {}
  // Writes into `buffer` after clearing it, reusing its capacity.
  JsonWriter(Layout layout, std::string buffer) : layout_(layout), buf_(std::move(buffer)) {
    buf_.resize_and_overwrite(buf_.capacity(), [](char*, size_t n) { return n; });
  }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();

  // A member name, escaped like a string.
  JsonWriter& Key(std::string_view key);
  // A member name written as is between quotes: for constant names that need
  // no escaping, which keeps hot encoders cheap.
  JsonWriter& RawKey(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // A value that is already valid JSON text (such as a pre-quoted string).
  JsonWriter& RawValue(std::string_view json);

  void Reserve(size_t n) {
    if (n > buf_.size()) Grow(n - len_);
  }
  // The text written since the start or the last Drain.
  std::string_view str() const { return {buf_.data(), len_}; }
  // Drops the text written so far but keeps the position in the document, so
  // that a long document can be handed out in pieces.
  void Drain() { len_ = 0; }
  // Hands over the text written since the start or the last Drain through
  // `text` (its old content is dropped) and goes on writing, at the same
  // position in the document, into the storage `text` had: a long document
  // can be handed out in pieces without copying them.
  void DrainInto(std::string& text);
  // Hands over the text and resets the writer.
  std::string Take();

 private:
  // Places the separator and line break before a member or element.
  void BeforeValue();
  void BeforeMember();
  void Open(char bracket);
  void Close(char bracket);
  // A line break and the indentation of `depth`, after a comma if `comma`.
  void Break(bool comma, size_t depth);

  // Room for `n` more bytes at Tail().
  char* Room(size_t n) {
    if (buf_.size() - len_ < n) Grow(n);
    return buf_.data() + len_;
  }
  void Put(const char* p, size_t n);
  void Grow(size_t n);

  Layout layout_;
  // The text is buf_[0, len_); the rest of buf_ is spare room, so that the
  // hot paths copy with memcpy instead of going through string appends.
  std::string buf_;
  size_t len_ = 0;
  // One entry per open container: whether it has members/elements yet.
  std::vector<uint8_t> has_items_;
  // A key was just written; the next value belongs to it.
  bool after_key_ = false;
};

}  // namespace marrowgate
