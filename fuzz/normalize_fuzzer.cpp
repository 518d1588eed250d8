// Any message through the logger's '%' doubling, in buffers of any size up to
// the logger's own: the text stays inside the buffer, every '%' is doubled,
// and the tracing library prints back the message as it was (cut where the
// doubled text did not fit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "UseLogger.h"
#include "ZoLogWrapper.h"

struct CUseLoggerTestAccess {
  static char* normalize(char* buffer, unsigned size) {
    return CUseLogger::normalizeStrBuf(buffer, size);
  }
};

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string doubled(std::string const& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2 || size > 4 * 1024) return 0;
  // The first two bytes choose the buffer's size, 1 to the logger's 1536.
  unsigned bufferSize = 1 + ((data[0] << 8) | data[1]) % CUseLogger::kBufferSize;
  std::vector<char> buffer(data + 2, data + size);
  buffer.resize(bufferSize, 'x');  // unterminated when the input fills it
  std::vector<char> const before = buffer;

  char* out = CUseLoggerTestAccess::normalize(buffer.data(), bufferSize);
  check(out == buffer.data());
  check(std::memchr(out, '\0', bufferSize) != nullptr);

  std::string const text(before.data(), strnlen(before.data(), bufferSize - 1));
  std::string const full = doubled(text);
  std::string const expected = full.substr(0, bufferSize - 1);
  check(std::string(out) == expected);

  // Control characters are escaped by the library; other text prints as it
  // was before the doubling.
  bool controls = false;
  for (unsigned char c : text) controls = controls || c < 0x20 || c == 0x7F;
  if (!controls) {
    std::string const printed = zoLogRender(out);
    check(full.size() <= bufferSize - 1 ? printed == text
                                        : text.compare(0, printed.size(), printed) == 0);
  }
  check(CUseLoggerTestAccess::normalize(nullptr, 8) == nullptr);
  return 0;
}
