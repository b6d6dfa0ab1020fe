/*
 * Words an errno as the C library does, with a lower-case first letter, and keeps its number.
 */
#include "netlink/kernel_error.h"

#include <cctype>
#include <string>
#include <utility>

namespace marrowgate::netlink {

Error KernelError(int err) {
  std::string text = ErrnoError(err).message();
  // The cast keeps tolower's argument from being negative.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text), err);
}

}  // namespace marrowgate::netlink
