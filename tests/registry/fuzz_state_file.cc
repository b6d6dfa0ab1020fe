// The state file is read at every start; a damaged or hand-edited file must
// fail cleanly, never crash. Beyond not crashing: reading in pieces agrees
// with reading whole, reading in parts agrees wherever it is done at all,
// and what was read writes back to a text that reads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "registry/state_file.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marrowgate::registry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Where the piecewise reader's text is cut: anywhere, but the same for the
  // same input, and the corpus stays plain state files.
  size_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += data[i];
  const size_t first = sum % (size + 1);

  auto whole = DecodeState(text);

  StateDecoder decoder;
  auto pieces = [&]() -> marrowgate::Result<State> {
    if (auto s = decoder.Write(text.substr(0, first)); !s) return std::unexpected(s.error());
    if (auto s = decoder.Write(text.substr(first)); !s) return std::unexpected(s.error());
    return decoder.Finish();
  }();
  Require(whole.has_value() == pieces.has_value());

  // Decoding in parts gives what decoding whole gives, or nothing.
  const auto read = [&](uint64_t offset, std::span<char> into) -> marrowgate::Result<size_t> {
    const size_t n = std::min(into.size(), size - static_cast<size_t>(offset));
    std::memcpy(into.data(), data + offset, n);
    return n;
  };
  const auto parts = DecodeStateInParts(size, 2 + sum % 3, 2, read);
  Require(!parts || (whole && parts->Decoded == *whole));

  if (!whole) return 0;
  Require(*whole == *pieces);

  std::string encoded;
  if (!EncodeState(*whole, encoded)) return 0;
  auto again = DecodeState(encoded);
  Require(again.has_value() && *again == *whole);
  return 0;
}
