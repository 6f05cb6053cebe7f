/*
 * Turns the inline object segments of a request into stored objects and swaps the keys in later
 * handle literals for the new handles. A segment is checked, its bytes are laid down in a log
 * buffer, the object is written from there, and then the entry mapping key to handle and the log
 * segment are recorded as pending. This state hangs off one dictionary per token parser, made at
 * the first segment with a good header. A commit logs the segments and keeps the entries; a
 * discard, or the start of the next request, drops what is still pending.
 */
#include "QVInlineObjects.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "KSByteOrder.h"
#include "QVCommonAlloc.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

// The dictionary of handles and the log segments still waiting for the
// request to be accepted. Entries are kept in the order they were made, so
// the oldest accepted one is the first that is not pending.
struct QVBlobDictionary {
  struct Entry {
    char key[QVBLOB_HANDLE_LENGTH + 1];
    char handle[QVBLOB_HANDLE_LENGTH + 1];
    uint8_t keyLength;
    bool pending;  // made by the request not yet accepted
  };
  Entry* entries;
  int32_t count;
  int32_t capacity;

  // Segments of the current request: header and raw bytes, one after the other.
  struct Segment {
    void* transaction;
    // An offset and not a pointer, because growing the log moves the buffer while earlier segments
    // are already recorded.
    size_t offset;
    size_t length;
  };
  char* log;
  // Bytes taken by recorded segments; a segment still being built lies beyond this mark.
  size_t logUsed;
  size_t logCapacity;
  Segment* segments;
  int32_t segmentCount;
  int32_t segmentCapacity;
};

namespace {

const QVStorageServices* gStorage = nullptr;

constexpr size_t kHexLineBytes = 80;
constexpr size_t kMaxLengthDigits = 10;

// Unsigned subtraction makes one comparison enough: '/' is 47, so 47 - 48 wraps to a huge number
// and fails.
inline bool isDigitByte(unsigned char c) { return unsigned{c} - '0' < 10u; }

inline int hexValue(unsigned char c) {
  if (isDigitByte(c)) return c - '0';
  // Setting bit 0x20 folds upper case onto lower case: 'F' is 0x46, becomes 0x66, and gives 5 + 10
  // = 15.
  unsigned lower = c | 0x20u;
  if (lower - 'a' < 6u) return static_cast<int>(lower - 'a') + 10;
  return -1;
}

// Copies the elements as bytes, so T must be trivially copyable. Pointers into the old array are
// dead afterwards.
template <typename T> T* growArray(T* old, size_t count, size_t capacity, const char* tag) {
  T* fresh = static_cast<T*>(qvtpAllocate(sizeof(T) * capacity, tag));
  if (count) memcpy(fresh, old, sizeof(T) * count);
  QVCommonFree(old);
  return fresh;
}

QVBlobDictionary* dictionaryOf(QVTokenParser* parser) {
  if (!parser->blobDictionary) {
    auto* d = static_cast<QVBlobDictionary*>(qvtpAllocate(sizeof(QVBlobDictionary), "QVBlobDictionary"));
    // All zero is the empty state: null arrays with capacity 0, which the growth code reads as not
    // allocated yet.
    memset(d, 0, sizeof *d);
    parser->blobDictionary = d;
  }
  return parser->blobDictionary;
}

void removeEntry(QVBlobDictionary* d, int32_t index) {
  // Closing the gap keeps the entries in order of creation, which the eviction in addEntry depends
  // on. With count 5 and index 1, three entries move down.
  memmove(d->entries + index, d->entries + index + 1, sizeof(QVBlobDictionary::Entry) * (d->count - index - 1));
  d->count--;
}

int32_t findEntry(const QVBlobDictionary* d, const char* key, size_t n) {
  for (int32_t i = 0; i < d->count; i++)
    if (d->entries[i].keyLength == n && memcmp(d->entries[i].key, key, n) == 0) return i;
  return -1;
}

void addEntry(QVBlobDictionary* d, const char* key, size_t n, const char* handle) {
  int32_t old = findEntry(d, key, n);
  if (old >= 0) removeEntry(d, old);  // the newer object answers for the key
  if (d->count == QVBLOB_DICTIONARY_LIMIT) {
    // The first accepted entry gives way, so the current request's own keys outlast older ones.
    // Entry 0 goes only when all are pending.
    int32_t oldest = 0;
    while (oldest < d->count && d->entries[oldest].pending) oldest++;
    removeEntry(d, oldest < d->count ? oldest : 0);
  }
  if (d->count == d->capacity) {
    int32_t capacity = d->capacity ? d->capacity * 2 : 16;
    if (capacity > QVBLOB_DICTIONARY_LIMIT) capacity = QVBLOB_DICTIONARY_LIMIT;
    d->entries = growArray(d->entries, d->count, capacity, "QVBlobDictionary");
    d->capacity = capacity;
  }
  QVBlobDictionary::Entry& e = d->entries[d->count++];
  memcpy(e.key, key, n);
  e.key[n] = 0;
  e.keyLength = static_cast<uint8_t>(n);
  memcpy(e.handle, handle, QVBLOB_HANDLE_LENGTH + 1);
  e.pending = true;
}

// Makes room for n bytes beyond logUsed without claiming them; the caller advances logUsed once
// the segment is complete. From an empty log, n = 10000 takes the capacity through 4096 and 8192
// to 16384. The pointer is good only until the next call.
char* reserveLog(QVBlobDictionary* d, size_t n) {
  if (d->logCapacity - d->logUsed < n) {
    size_t capacity = d->logCapacity ? d->logCapacity * 2 : 4096;
    while (capacity - d->logUsed < n) capacity *= 2;
    d->log = growArray(d->log, d->logUsed, capacity, "QVInlineObjectLog");
    d->logCapacity = capacity;
  }
  return d->log + d->logUsed;
}

// A decimal number of at most maxDigits digits at text[*at]; false when there
// is none or it has too many digits.
bool readNumber(const unsigned char* text, size_t* at, size_t length, size_t maxDigits, uint64_t* value) {
  // A digit left over after maxDigits makes the number too long: with a limit of 5, "65534," is
  // read and "655340" refused.
  size_t start = *at;
  uint64_t v = 0;
  while (*at < length && isDigitByte(text[*at]) && *at - start < maxDigits) v = v * 10 + (text[(*at)++] - '0');
  if (*at == start || (*at < length && isDigitByte(text[*at]))) return false;
  *value = v;
  return true;
}

bool expect(const unsigned char* text, size_t* at, size_t length, char c) {
  if (*at >= length || text[*at] != static_cast<unsigned char>(c)) return false;
  (*at)++;
  return true;
}

// Decodes 2n hexadecimal digits from text[*at] into out, with an optional
// line end after every 80 bytes; false when the digits are bad or run short.
bool decodeHex(const unsigned char* text, size_t* at, size_t length, char* out, size_t n) {
  size_t i = *at;
  for (size_t k = 0; k < n; k++) {
    // Looked for before bytes 80, 160 and so on, so a line end after the last byte is not
    // consumed.
    if (k > 0 && k % kHexLineBytes == 0) {
      if (i < length && text[i] == '\r') i++;
      if (i < length && text[i] == '\n') i++;
    }
    // The caller's length check does not count line ends, so this test catches digits that run
    // short because of them.
    if (length - i < 2) return false;
    int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out[k] = static_cast<char>(high << 4 | low);
    i += 2;
  }
  *at = i;
  return true;
}

void dropPending(QVBlobDictionary* d) {
  // Backwards, because a removal shifts the later entries down, and those have already been looked
  // at.
  for (int32_t i = d->count - 1; i >= 0; i--)
    if (d->entries[i].pending) removeEntry(d, i);
  d->logUsed = 0;
  d->segmentCount = 0;
}

}  // namespace

void qvtpSetStorageServices(const QVStorageServices* services) { gStorage = services; }

void qvacBlobHandleText(const QVTBlobRef* reference, char out[QVBLOB_HANDLE_LENGTH + 1]) {
  snprintf(out, QVBLOB_HANDLE_LENGTH + 1, "%08" PRIX32 "%08" PRIX32 "%08" PRIX32, load_be32(reference->bytes),
           load_be32(reference->bytes + 4), load_be32(reference->bytes + 8));
}

bool qvacBlobHandleFromText(const char* text, size_t length, QVTBlobRef* reference) {
  if (!text || length != QVBLOB_HANDLE_LENGTH) return false;
  for (size_t word = 0; word < 3; word++) {
    uint32_t value = 0;
    for (size_t i = 0; i < 8; i++) {
      const int digit = hexValue(static_cast<unsigned char>(text[word * 8 + i]));
      if (digit < 0) return false;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    // Words are stored as they are completed, so after a false return the reference may be partly
    // overwritten.
    store_be32(reference->bytes + word * 4, value);
  }
  return true;
}

size_t qvtpReadInlineObject(QVTokenParser* parser, const unsigned char* text, size_t at, size_t length) {
  QVExecuteContext* context = parser->context;
  size_t i = at + 2;
  uint64_t zone = 0, bytes = 0;
  // This digit only selects the encoding and the zone starts right after it: "02" is raw data for
  // zone 2, "12" hexadecimal data for zone 2.
  bool raw = i < length && text[i] == '0';
  i++;
  size_t keyStart = 0, keyLength = 0;
  bool good = i <= length && readNumber(text, &i, length, 5, &zone) && zone <= 0xFFFE && expect(text, &i, length, ',') &&
              readNumber(text, &i, length, kMaxLengthDigits, &bytes) && bytes <= UINT32_MAX &&
              expect(text, &i, length, ',') && expect(text, &i, length, '@') && expect(text, &i, length, '\'');
  if (good) {
    // The scan goes at most one character past 24, enough to tell that a key is too long.
    keyStart = i;
    while (i < length && text[i] != '\'' && i - keyStart <= QVBLOB_HANDLE_LENGTH) i++;
    keyLength = i - keyStart;
    good = keyLength == QVBLOB_HANDLE_LENGTH && expect(text, &i, length, '\'') &&
           expect(text, &i, length, '>');
  }
  // The data must lie inside the request: a length beyond it is refused before
  // anything is read or written.
  if (good && raw) good = bytes <= length - i;
  if (good && !raw) good = bytes <= (length - i) / 2;
  if (!good) {
    qvsesSyntaxErrorWithText(context, QVERR_LEXICAL, QVERR_TEXT_INLINE_OBJECT);
    return length;  // the rest cannot be told from the object's data
  }

  QVBlobDictionary* d = dictionaryOf(parser);
  // Header with the handle filled in later; the 24 digits keep its length.
  char header[64];
  // The log form starts with 0 because the bytes are kept decoded. For zone 2 and 5 bytes the
  // header has 35 characters, and the handle belongs at 35 - 2 - 24 = 9. It is built aside because
  // the NUL from snprintf would fall on the first data byte in the log.
  int headerLength = snprintf(header, sizeof header, "#<0%" PRIu64 ",%" PRIu64 ",@'%024d'>", zone, bytes, 0);
  size_t mark = d->logUsed;
  char* segment = reserveLog(d, static_cast<size_t>(headerLength) + bytes);
  char* data = segment + headerLength;
  if (raw) {
    memcpy(data, text + i, bytes);
    i += bytes;
  } else if (!decodeHex(text, &i, length, data, bytes)) {
    qvsesSyntaxErrorWithText(context, QVERR_LEXICAL, QVERR_TEXT_INLINE_OBJECT);
    return length;
  }

  const QVStorageServices* storage = gStorage;
  void* transaction = storage && storage->qvacBeginTransaction && context->session
                          ? storage->qvacBeginTransaction(context->session)
                          : nullptr;
  QVTBlobRef reference{};
  if (!transaction || !storage->qvtWriteBlob ||
      !storage->qvtWriteBlob(transaction, 0, &reference, data, static_cast<uint32_t>(bytes), static_cast<int32_t>(zone))) {
    // The extent of the data is known, so conversion goes on behind it. logUsed has not moved, so
    // the next segment reuses the space.
    qvsesExceptionCondition(context, QVERR_BLOB_NOT_WRITTEN);
    return i;
  }

  char handle[QVBLOB_HANDLE_LENGTH + 1];
  qvacBlobHandleText(&reference, handle);
  // The handle exists only after the write, so the header is put in front of the data last.
  memcpy(segment, header, static_cast<size_t>(headerLength));
  memcpy(segment + headerLength - 2 - QVBLOB_HANDLE_LENGTH, handle, QVBLOB_HANDLE_LENGTH);

  char key[QVBLOB_HANDLE_LENGTH];
  // Folded to upper case because qvtpResolveBlobHandle folds the literals it looks up, and
  // findEntry compares bytes.
  for (size_t k = 0; k < keyLength; k++) {
    unsigned char c = text[keyStart + k];
    key[k] = static_cast<char>(unsigned{c} - 'a' < 26u ? c - 32 : c);
  }
  addEntry(d, key, keyLength, handle);

  if (d->segmentCount == d->segmentCapacity) {
    int32_t capacity = d->segmentCapacity ? d->segmentCapacity * 2 : 8;
    d->segments = growArray(d->segments, d->segmentCount, capacity, "QVInlineObjectLog");
    d->segmentCapacity = capacity;
  }
  d->segments[d->segmentCount++] = {transaction, mark, static_cast<size_t>(headerLength) + bytes};
  d->logUsed = mark + static_cast<size_t>(headerLength) + bytes;
  return i;
}

void qvtpResolveBlobHandle(QVTokenParser* parser, uint16_t* body, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    // The whole character is checked, so no character above 0xFF passes for
    // the digit in its low byte.
    uint32_t c = body[i];
    if (c - 'a' < 26u) c -= 32;
    if (c > 0x7F || hexValue(static_cast<unsigned char>(c)) < 0) {
      qvsesSyntaxError(parser->context, QVERR_BAD_HEX_DIGIT);
      break;
    }
    body[i] = static_cast<uint16_t>(c);
  }
  QVBlobDictionary* d = parser->blobDictionary;
  if (!d || n != QVBLOB_HANDLE_LENGTH) return;
  char key[QVBLOB_HANDLE_LENGTH];
  for (uint32_t i = 0; i < n; i++) {
    // Can only hold when the loop above stopped at a bad character; narrowing would turn 0x141
    // into 'A'.
    if (body[i] > 0x7F) return;
    key[i] = static_cast<char>(body[i]);
  }
  int32_t index = findEntry(d, key, n);
  if (index < 0) return;
  for (uint32_t i = 0; i < n; i++) body[i] = static_cast<unsigned char>(d->entries[index].handle[i]);
  // An entry serves one literal; a later one with the same key is no longer replaced.
  removeEntry(d, index);
}

void qvtpStartInlineObjects(QVTokenParser* parser) {
  QVBlobDictionary* d = parser->blobDictionary;
  if (!d) return;
  dropPending(d);
  // Accepted entries keep the dictionary alive across requests; without them dictionaryOf
  // allocates afresh at the next segment.
  if (d->count == 0) qvtpReleaseInlineObjects(parser);
}

void qvtpReleaseInlineObjects(QVTokenParser* parser) {
  QVBlobDictionary* d = parser->blobDictionary;
  if (!d) return;
  QVCommonFree(d->entries);
  QVCommonFree(d->log);
  QVCommonFree(d->segments);
  QVCommonFree(d);
  parser->blobDictionary = nullptr;
}

void qvtpCommitInlineObjects(QVExecuteContext* context) {
  QVTokenParser* parser = context->tokenParser;
  QVBlobDictionary* d = parser ? parser->blobDictionary : nullptr;
  if (!d) return;
  const QVStorageServices* storage = gStorage;
  for (int32_t s = 0; s < d->segmentCount; s++) {
    const QVBlobDictionary::Segment& segment = d->segments[s];
    if (storage && storage->qvtLogStatement)
      storage->qvtLogStatement(segment.transaction, d->log + segment.offset, static_cast<uint32_t>(segment.length));
  }
  // Clearing the flag lets the entries survive the next qvtpStartInlineObjects and makes them the
  // first candidates for eviction.
  for (int32_t i = 0; i < d->count; i++) d->entries[i].pending = false;
  d->logUsed = 0;
  d->segmentCount = 0;
}

void qvtpDiscardInlineObjects(QVExecuteContext* context) {
  QVTokenParser* parser = context->tokenParser;
  if (parser && parser->blobDictionary) dropPending(parser->blobDictionary);
}

int32_t qvtpInlineObjectCount(QVExecuteContext* context) {
  QVTokenParser* parser = context->tokenParser;
  return parser && parser->blobDictionary ? parser->blobDictionary->count : 0;
}
