// A page-access owner whose "file" is a byte vector: the five callbacks, with
// a log of what reached the file so that tests can see reads, writes, hints
// and size changes in the order they happened.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KSPageAccess.h"
#include "QVTestSupport.h"

namespace qvtest {

struct PageFile {
  std::vector<uint8_t> bytes;
  std::vector<std::string> log;  // "read 512", "write 1024", "hint 0 262144", "size 1024"
  int reads = 0;
  int writes = 0;
  bool failReads = false;
  bool failWrites = false;
  bool logging = true;
  uint64_t reportedSize = 0;  // when set, the size the owner claims instead of the bytes held

  void note(const char* what, uint64_t a, uint64_t b = UINT64_MAX) {
    if (!logging) return;
    std::string line = std::string(what) + " " + std::to_string(a);
    if (b != UINT64_MAX) line += " " + std::to_string(b);
    log.push_back(line);
  }

  static int read(void* context, uint64_t position, void* buffer, uint64_t length) {
    auto* f = static_cast<PageFile*>(context);
    if (f->failReads) return 0;
    f->reads++;
    f->note("read", position);
    // A short last page reads as zeros beyond the file's end.
    std::memset(buffer, 0, length);
    if (position < f->bytes.size())
      std::memcpy(buffer, f->bytes.data() + position, std::min<uint64_t>(length, f->bytes.size() - position));
    return 1;
  }
  static int write(void* context, uint64_t position, const void* data, uint64_t length) {
    auto* f = static_cast<PageFile*>(context);
    if (f->failWrites) return 0;
    f->writes++;
    f->note("write", position);
    if (f->bytes.size() < position + length) f->bytes.resize(position + length);
    std::memcpy(f->bytes.data() + position, data, length);
    return 1;
  }
  static void hint(void* context, uint64_t position, uint64_t length) {
    static_cast<PageFile*>(context)->note("hint", position, length);
  }
  static uint64_t size(void* context) {
    auto* f = static_cast<PageFile*>(context);
    return f->reportedSize ? f->reportedSize : f->bytes.size();
  }
  static void setSize(void* context, uint64_t size) {
    auto* f = static_cast<PageFile*>(context);
    f->note("size", size);
    f->bytes.resize(size);
  }

  KSPageAccess* open(const KSPageAccessParameters& settings, bool withHints = true) {
    return kspaCreate(&settings, this, read, write, withHints ? hint : nullptr, size, setSize);
  }
};

// Whether a line of the child's standard error ends with text (the fatal
// diagnostic puts a stamp in front of its message).
inline bool EndsAnErrorLine(const ChildResult& r, const std::string& text) {
  for (const std::string& line : r.errLines())
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
  return false;
}

}  // namespace qvtest
