#include "QVCKeywords.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QVCLibraryFiles.h"

namespace {

// A keyword file larger than this is refused.
constexpr long kMaximumFile = 16L * 1024 * 1024;

struct KeywordList {
  bool loaded = false;
  bool textKept = false;
  std::string text;               // line ends overwritten with NULs once built
  std::vector<uint32_t> offsets;  // first character of each keyword in text
};

KeywordList& list() {
  static KeywordList* instance = new KeywordList;  // kept for the process
  return *instance;
}

QVCKeywordsTextFunction gKeywordsText = nullptr;

// Records each keyword's position after the count line and ends it with a
// NUL; a text ending early gives fewer keywords than its count promises.
void build(KeywordList& k) {
  char* text = k.text.data();
  size_t size = k.text.size();
  long promised = strtol(text, nullptr, 10);
  // lineEnd: the line end after the count line, then after each keyword.
  const void* found = memchr(text, '\n', size);
  size_t lineEnd = found ? static_cast<size_t>(static_cast<const char*>(found) - text) : size;
  for (long index = 0; index < promised && lineEnd < size; index++) {
    size_t at = lineEnd + 1;
    if (at >= size) break;
    k.offsets.push_back(static_cast<uint32_t>(at));
    found = memchr(text + at, '\n', size - at);
    lineEnd = found ? static_cast<size_t>(static_cast<const char*>(found) - text) : size;
    if (found) text[lineEnd] = 0;
  }
  k.loaded = true;
}

}  // namespace

extern "C" {

int32_t qvckwLoadKeywords(QVCExecHandler* handler) {
  KeywordList& k = list();
  if (k.loaded) return 1;
  if (!k.textKept) {
    if (!handler) return 0;
    if (char* fromDaemon = gKeywordsText ? gKeywordsText(handler) : nullptr) {
      k.text = fromDaemon;
      free(fromDaemon);
    } else {
      k.text = qvcReadLibraryFile("Keywords.txt", kMaximumFile);
      // A NUL inside would end a keyword early: the text ends there.
      k.text.resize(strlen(k.text.c_str()));
    }
    if (k.text.empty()) return 0;
    k.textKept = true;
  }
  build(k);
  return 1;
}

int32_t qvckwIsKeyword(const char* word) {
  if (!word || !qvckwLoadKeywords(nullptr)) return 0;
  const KeywordList& k = list();
  for (uint32_t offset : k.offsets)
    if (strcmp(k.text.c_str() + offset, word) == 0) return 1;
  return 0;
}

int32_t qvckwCount(void) { return static_cast<int32_t>(list().offsets.size()); }

const char* qvckwKeywordAtIndex(int32_t index) {
  const KeywordList& k = list();
  if (index < 0 || static_cast<size_t>(index) >= k.offsets.size()) return nullptr;
  return k.text.c_str() + k.offsets[static_cast<size_t>(index)];
}

void qvckwSetKeywordsTextFunction(QVCKeywordsTextFunction function) { gKeywordsText = function; }

void qvckwReset(void) {
  KeywordList& k = list();
  k.loaded = false;
  k.textKept = false;
  k.text.clear();
  k.offsets.clear();
}

}  // extern "C"
