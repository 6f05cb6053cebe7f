/*
 * Formats a printf-style message in two passes, one to measure it and one to write it into a zone
 * string of exactly that size.
 */
#include "IOMessage.h"

#include <cstdarg>
#include <cstdio>

#include "KSZone.h"

void ioSetMessage(char** error, const char* format, ...) {
  if (!error) return;
  va_list arguments;
  va_start(arguments, format);
  // The measuring pass uses up arguments, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length < 0) length = 0;
  char* text = static_cast<char*>(ksZoneMalloc(nullptr, static_cast<size_t>(length) + 1));
  std::vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
  va_end(again);
  *error = text;
}
