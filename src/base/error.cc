/*
 * Follows an error's chain of causes from the outermost inwards to build its text or look up its
 * codes, and makes errors from errno values.
 */
#include "base/error.h"

#include <cstring>

namespace marrowgate {

std::string Error::Text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    // Empty messages add no separator: "", "open", "" reads as "open".
    if (out.empty()) {
      out = c->message_;
    } else if (!c->message_.empty()) {
      out += ": ";
      out += c->message_;
    }
  }
  return out;
}

int Error::code() const {
  int found = 0;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Later links overwrite earlier ones, so codes 5, 0, 2 give 2.
    if (e->code_ != 0) found = e->code_;
  }
  return found;
}

bool Error::Has(int code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

Error ErrnoError(int err) {
  char buf[256];
  // GNU strerror_r returns the text, not always in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(text, err);
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}", op, path), ErrnoError(err));
}

}  // namespace marrowgate
