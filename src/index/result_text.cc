#include "index/result_text.h"

#include <ostream>

namespace marrowgate::index {

void LookupText::AssignLong(std::string_view s) {
  // Copied before the old buffer goes, which `s` may point into.
  char* const p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  Free();
  heap_ = p;
  size_ = s.size();
}

std::ostream& operator<<(std::ostream& os, const LookupText& t) { return os << t.view(); }

}  // namespace marrowgate::index
