/*
 * Reads a bounded piece of a stream into zone memory, takes times from the realtime clock and
 * builds length-counted byte copies.
 */
#include "KSUtilities.h"

#include <cstring>
#include <ctime>

#include "KSZone.h"

namespace {
constexpr size_t kTextBlock = 10000;

struct timespec now() {
  struct timespec time;
  clock_gettime(CLOCK_REALTIME, &time);
  return time;
}
}  // namespace

char* ksReadTextFile(FILE* stream) {
  auto* text = static_cast<char*>(ksZoneMalloc(nullptr, kTextBlock));
  size_t length = 0;
  // An int, so that EOF stays distinct from a 0xFF byte.
  int c;
  while (length < kTextBlock - 1 && (c = getc(stream)) != EOF) text[length++] = static_cast<char>(c);
  text[length] = 0;
  return text;
}

double ksWallTime() {
  struct timespec time = now();
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec / 1000) / 1e6;
}

int64_t ksSecondsSince2001(int64_t* seconds, int32_t* microseconds) {
  struct timespec time = now();
  int64_t since = static_cast<int64_t>(time.tv_sec) - KS_EPOCH_2001;
  if (seconds) *seconds = since;
  if (microseconds) *microseconds = static_cast<int32_t>(time.tv_nsec / 1000);
  return since;
}

KSBytes* ksBytesCreate(const void* bytes, size_t n) {
  // One block holds the record, the n bytes and a closing NUL, sizeof(KSBytes) + 6 for n = 5, so
  // freeing the record frees the bytes too.
  auto* record = static_cast<KSBytes*>(ksZoneMalloc(nullptr, sizeof(KSBytes) + n + 1));
  record->length = n;
  record->bytes = reinterpret_cast<unsigned char*>(record + 1);
  // With n of 0 the source is not read and may be null.
  if (n) memcpy(record->bytes, bytes, n);
  record->bytes[n] = 0;
  return record;
}

unsigned char* ksBytesData(const KSBytes* record) { return record->bytes; }
