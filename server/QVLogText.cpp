/*
 * Copies the text character by character, turning line ends into two-character escapes and, on
 * request, escaping quotes and backslashes.
 */
#include "QVLogText.h"

std::string qvsrvLogText(std::string_view text, bool escapeQuotes) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      out += c == '\n' ? "\\n" : "\\r";
      continue;
    }
    if (escapeQuotes && (c == '"' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
