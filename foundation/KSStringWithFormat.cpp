#include "KSStringWithFormat.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "KSZone.h"

char* ksStringWithFormat(const char* format, ...) {
  // Most texts fit the stack buffer and are formatted once; a longer one is
  // formatted again straight into a block of its own length.
  char buffer[1024];
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (length < 0) length = 0;
  auto* text = static_cast<char*>(ksZoneMalloc(nullptr, size_t(length) + 1));
  if (size_t(length) < sizeof buffer) std::memcpy(text, buffer, size_t(length) + 1);
  else std::vsnprintf(text, size_t(length) + 1, format, again);
  va_end(again);
  return text;
}
