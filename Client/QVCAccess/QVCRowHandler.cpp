/*
 * Turns the raw row batches of a result into one value pointer per column, in two passes. The
 * first pass runs when a batch is handed over: its remembered size is taken from a shared map, its
 * bytes are checked value by value and the start of each row is noted. The second pass runs when a
 * row is asked for: it walks that row again without bounds checks, relying on the first, and
 * writes fixed-size values into one reused row buffer. Both passes must agree on how many bytes a
 * value takes, so a change to one needs the same change in the other.
 */
#include "QVCRowHandler.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "KSByteOrder.h"
#include "QVArray.h"
#include "QVCDatabaseConnection.h"
#include "QVCDateSupport.h"
#include "QVCMetaData.h"
#include "QVCTimeZones.h"
#include "QVDateSupport.h"

namespace {

// Widened from the 22 and 41 bytes of the original layout so that every
// magnitude a value can carry (15 16-bit digits, a power of up to 127) fits.
constexpr int32_t kNumberText = 208;
// Bounds the stack copy numberText divides down. 30 bytes make at most 73 decimal digits; with 127
// zeros, a sign and the terminator that is 202 characters, within kNumberText.
constexpr size_t kMaximumMagnitudeBytes = 30;

// The refusals here pass string literals, so the pointer stays valid without a copy. A later
// success does not reset it.
thread_local const char* tLastError = "";

// Guards the map behind batchSizes(); hold it for as long as the returned reference or an iterator
// is in use.
std::mutex gBatchMutex;
std::unordered_map<const void*, uint32_t>& batchSizes() {
  static auto* sizes = new std::unordered_map<const void*, uint32_t>;  // kept for the process
  return *sizes;
}

// Removes the entry as it reads it, so a size counts for one handover only and cannot be mistaken
// for that of a later block at the same address.
bool takeBatchSize(const void* batch, uint32_t* size) {
  std::lock_guard<std::mutex> guard(gBatchMutex);
  auto found = batchSizes().find(batch);
  if (found == batchSizes().end()) return false;
  *size = found->second;
  batchSizes().erase(found);
  return true;
}

// The room a decoded value takes in the row buffer, in bytes. Alignment must not be 0, because
// qvcrhInitWithOptions divides by it.
struct Layout {
  int32_t size;
  int32_t alignment;
};

int32_t anyValueOffset();
int32_t largestActualValue(bool raw, bool numericAsText);

// Must reserve at least what decodeValue writes for the same code and options: a DATE, for
// example, is 8 bytes as a raw double but 11 as text, ten characters and the terminator.
Layout layoutOf(int32_t code, bool raw, bool numericAsText) {
  switch (code) {
    case QVCTypePrimaryKey:
    case QVCTypeInteger:
    case QVCTypeIntervalYearMonth:
      return {4, 4};
    case QVCTypeSmallint:
      return {2, 2};
    case QVCTypeTinyint:
    case QVCTypeBoolean:
      return {1, 1};
    case QVCTypeFloat:
    case QVCTypeReal:
    case QVCTypeDouble:
    case QVCTypeIntervalDayTime:
    case QVCTypeLongint:
      return {8, 8};
    case QVCTypeNumeric:
    case QVCTypeDecimal:
      return numericAsText ? Layout{kNumberText, 1} : Layout{8, 8};
    case QVCTypeBit:
    case QVCTypeBitVarying:
      return {static_cast<int32_t>(sizeof(QVCBitValue)), 8};
    case QVCTypeDate:
      return raw ? Layout{8, 8} : Layout{11, 1};
    case QVCTypeTime:
    case QVCTypeTimeTZ:
    case QVCTypeTimestamp:
    case QVCTypeTimestampTZ:
      return raw ? Layout{static_cast<int32_t>(sizeof(QVCTimeValue)), 8} : Layout{QVC_DATE_TEXT_SIZE, 1};
    case QVCTypeClob:
    case QVCTypeBlob:
      return {static_cast<int32_t>(sizeof(QVCLargeObjectValue)), 8};
    case QVCTypeCircaDate:
      return raw ? Layout{16, 8} : Layout{32, 1};
    case QVCTypeAny:
      return {anyValueOffset() + largestActualValue(raw, numericAsText), 8};
    default:
      return {0, 1};  // character values point into the batch; other codes get nothing
  }
}

// An ANY TYPE value is its record, then, 8-aligned, the actual value as a
// column of the actual type holds it.
int32_t anyValueOffset() { return (static_cast<int32_t>(sizeof(QVCAnyValue)) + 7) / 8 * 8; }

// Stops before QVCTypeAny, since layoutOf calls back here for that code and would otherwise
// recurse without end. With numericAsText the result is at least the 208 bytes of a number text.
int32_t largestActualValue(bool raw, bool numericAsText) {
  int32_t largest = 0;
  for (int32_t code = 0; code < QVCTypeAny; code++) {
    int32_t size = layoutOf(code, raw, numericAsText).size;
    if (size > largest) largest = size;
  }
  return largest;
}

// Reads a length form at p; false when it or its value runs past end.
bool lengthForm(const unsigned char*& p, const unsigned char* end, size_t* length) {
  // Bytes 0 to 253 are the length itself, 254 announces two big-endian bytes and 255 four: FE 01
  // 2C means 300. On success p stands on the first byte of the value.
  if (p >= end) return false;
  unsigned byte = *p++;
  if (byte < 254) {
    *length = byte;
  } else if (byte == 254) {
    if (end - p < 2) return false;
    *length = load_be16(p);
    p += 2;
  } else {
    if (end - p < 4) return false;
    *length = load_be32(p);
    p += 4;
  }
  // Compares with the bytes left instead of computing p + length, which could pass the end of the
  // block before the test is made.
  return *length <= static_cast<size_t>(end - p);
}

// The UTF-8 text in place as Latin-1 bytes, never past its terminator.
void utf8ToLatin1(char* text) {
  // Writing in place works because a sequence never yields more bytes than it took, so out cannot
  // overtake in.
  auto* in = reinterpret_cast<unsigned char*>(text);
  unsigned char* out = in;
  while (*in) {
    unsigned lead = *in++;
    if (lead < 0x80) {
      *out++ = static_cast<unsigned char>(lead);
      continue;
    }
    // The lead byte tells how many bytes follow, and the mask keeps its payload bits. C3 A9 has
    // one more byte: 3 shifted left by 6, or 29 hex, gives E9.
    int more = lead >= 0xFC ? 5 : lead >= 0xF8 ? 4 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    uint32_t point = lead & (0x3Fu >> more);
    // Stopping at a zero byte keeps a sequence cut short from carrying the read past the
    // terminator.
    for (int i = 0; i < more && *in; i++) point = (point << 6) | (*in++ & 0x3Fu);
    if (point > 0x10FFFF) point = 0xFFFD;
    *out++ = static_cast<unsigned char>(point & 0xFF);
  }
  *out = 0;
}

// Batches come from fetches on the handler's connection, so the connection
// is alive whenever one is handed over.
bool refuse(QVCDatabaseConnection* connection, const char* text) {
  // Returns false so that callers can report and fail in one statement; qvcrhAddBatch returns it
  // as its 0.
  tLastError = text;
  if (connection) connection->lastError = text;
  return false;
}
bool refuse(QVCRowHandler* handler, const char* text) { return refuse(handler ? handler->connection : nullptr, text); }

// The integer form of an ANY TYPE value's actual type or parameters: 1 to 4
// big-endian bytes (a negative number takes all four).
bool integerForm(const unsigned char*& p, const unsigned char* end, int32_t* value) {
  // Needs the length byte and all the bytes it counts before end. 02 01 05 reads as 261, while FF
  // FF FF FF after a 04 reads as -1; shorter forms are not sign-extended.
  if (p >= end || *p == 0 || *p > 4 || static_cast<size_t>(end - p) <= *p) return false;
  size_t length = *p++;
  uint32_t bits = 0;
  for (size_t i = 0; i < length; i++) bits = bits << 8 | p[i];
  p += length;
  *value = static_cast<int32_t>(bits);
  return true;
}

// Checks one value of a column of code at p and moves p past it (past the
// parts that follow some kinds); null text when it fits, else why not.
const char* skipValue(QVCRowHandler* h, int32_t code, const unsigned char*& p, const unsigned char* end) {
  static const char* const kPastTheEnd = "Damaged row batch: a value runs past the end of the batch";
  const unsigned char* start = p;
  size_t length;
  if (!lengthForm(p, end, &length)) return kPastTheEnd;
  // Length 0 is SQL NULL, a single byte for a column of whatever code, and no parts follow it.
  if (length == 0) return nullptr;
  if (code == QVCTypeAny) {
    // The actual type and its parameters, then the value as that type's;
    // an actual type without values has the null byte.
    p = start;
    int32_t actual, parameters;
    if (!integerForm(p, end, &actual) || !integerForm(p, end, &parameters))
      return "Damaged row batch: an ANY TYPE value without its actual type";
    // This also rejects ANY TYPE inside ANY TYPE, so the recursion below goes one level deep,
    // matching the room layoutOf reserves.
    if (actual < 0 || actual >= QVCTypeAny) {
      if (p >= end || *p != 0) return "Damaged row batch: an ANY TYPE value of no type";
      p++;
      return nullptr;
    }
    return skipValue(h, actual, p, end);
  }
  const unsigned char* value = p;
  p += length;
  switch (code) {
    case QVCTypeCharacter:
    case QVCTypeVarchar:
      // The length counts the terminator. Callers get this value as a plain C string into the
      // batch, and qvcrhBytesAtColumn subtracts one for it.
      if (value[length - 1] != 0) return "Damaged row batch: a character value without its end";
      // Converted here, once per batch, and not in decodeValue: a row can be decoded repeatedly,
      // and a second conversion would take the Latin-1 bytes for UTF-8 sequences.
      if (h->outputCharacterSet == 1) utf8ToLatin1(const_cast<char*>(reinterpret_cast<const char*>(value)));
      break;
    case QVCTypeTime:
    case QVCTypeTimeTZ:
    case QVCTypeTimestamp:
    case QVCTypeTimestampTZ:
      // The last four bytes are the zone part and numberValue needs at least one byte before them.
      if (length < 5) return "Damaged row batch: a time value without its zone part";
      break;
    case QVCTypeCircaDate: {
      if (p >= end) return kPastTheEnd;
      // The second date has a plain one-byte length, without the 254 and 255 forms, and may not be
      // null; decodeValue reads it the same way.
      size_t second = *p++;
      if (second == 0 || second > static_cast<size_t>(end - p)) return kPastTheEnd;
      p += second;
      break;
    }
    case QVCTypeClob:
    case QVCTypeBlob: {
      // 24 bytes are a handle. One to four bytes are instead a big-endian count of the inline
      // bytes that follow: a value of 01 00 has 256 bytes after it.
      if (length == 24) break;
      if (length > 4) return "Damaged row batch: a large object of unknown form";
      uint32_t inlineLength = 0;
      for (size_t i = 0; i < length; i++) inlineLength = inlineLength << 8 | value[i];
      if (inlineLength > static_cast<size_t>(end - p)) return kPastTheEnd;
      p += inlineLength;
      break;
    }
    default:
      break;
  }
  return nullptr;
}

// Checks and indexes the rows of a batch of size bytes.
bool indexBatch(QVCRowHandler* h, unsigned char* batch, uint32_t size) {
  if (size < 4) return refuse(h, "Damaged row batch: shorter than its row count");
  uint32_t rows = load_be32(batch);
  const unsigned char* p = batch + 4;
  const unsigned char* end = batch + size;
  // Every row takes at least one byte per column.
  uint64_t smallest = static_cast<uint64_t>(rows) * static_cast<uint64_t>(h->columnCount > 0 ? h->columnCount : 1);
  // The product is formed in 64 bits so it cannot wrap. With 3 columns a batch of 20 bytes can
  // announce at most 5 rows, which also keeps a false count from causing a huge allocation. The
  // second test keeps rowCount within an int32_t.
  if (smallest > size - 4u || rows > 0x7FFFFFFFu - static_cast<uint32_t>(h->rowCount))
    return refuse(h, "Damaged row batch: more rows announced than it holds");
  auto total = static_cast<size_t>(h->rowCount) + rows;
  if (total > h->rowCapacity) {
    // Doubling keeps the copies of a growing result linear in its rows.
    size_t capacity = h->rowCapacity ? h->rowCapacity : 64;
    while (capacity < total) capacity *= 2;
    auto* grown = static_cast<const unsigned char**>(realloc(h->rowStarts, capacity * sizeof(void*)));
    if (!grown) return refuse(h, "Damaged row batch: no memory for its rows");
    // Stored at once, since realloc may have moved the array; on failure the handler still holds
    // the old one.
    h->rowStarts = grown;
    h->rowCapacity = capacity;
  }
  const unsigned char** starts = h->rowStarts;
  for (uint32_t r = 0; r < rows; r++) {
    // These entries lie beyond rowCount, which is raised only after the whole batch has passed, so
    // a refusal halfway leaves the earlier rows as they were.
    starts[h->rowCount + r] = p;
    for (int32_t c = 0; c < h->columnCount; c++)
      if (const char* why = skipValue(h, h->codes[c], p, end)) return refuse(h, why);
  }
  // Leftover bytes mean that the column codes and the batch do not fit together, even if each
  // value passed.
  if (p != end) return refuse(h, "Damaged row batch: bytes after its last row");
  h->rowCount += static_cast<int32_t>(rows);
  return true;
}

// Squares the base and multiplies in the set bits of the exponent: 5 is binary 101, so 10 times
// 10^4. The sign is dropped, so -2 gives 100 and the caller has to divide.
long double powerOfTen(int power) {
  long double result = 1;
  long double base = 10;
  for (int n = power < 0 ? -power : power; n; n >>= 1, base *= base)
    if (n & 1) result *= base;
  return result;
}

// One byte is the number itself, 0 to 255. Longer forms hold a signed power of ten, a sign byte (1
// for negative) and a big-endian magnitude: FE 00 04 D2 is 1234 with power -2, so 12.34.
double numberValue(const unsigned char* v, size_t length) {
  if (length == 1) return v[0];
  auto power = static_cast<int8_t>(v[0]);
  if (power == 0 && length <= 8) {
    // A whole number of up to six bytes is exact in a double.
    uint64_t magnitude = 0;
    for (size_t i = 2; i < length; i++) magnitude = magnitude << 8 | v[i];
    auto value = static_cast<double>(magnitude);
    return v[1] == 1 ? -value : value;
  }
  long double magnitude = 0;
  for (size_t i = 2; i < length; i++) magnitude = magnitude * 256 + v[i];
  // Dividing by 10^n avoids multiplying by 10^-n, which has no exact binary form and would add a
  // rounding error.
  long double value = power < 0 ? magnitude / powerOfTen(power) : magnitude * powerOfTen(power);
  return static_cast<double>(v[1] == 1 ? -value : value);
}

// The decimal text of a number form (NUMERIC and DECIMAL as text).
void numberText(char* out, const unsigned char* v, size_t length) {
  if (length == 1) {
    snprintf(out, kNumberText, "%u", v[0]);
    return;
  }
  int power = static_cast<int8_t>(v[0]);
  bool negative = v[1] == 1;
  size_t count = length - 2 < kMaximumMagnitudeBytes ? length - 2 : kMaximumMagnitudeBytes;
  unsigned char magnitude[kMaximumMagnitudeBytes];
  memcpy(magnitude, v + 2, count);
  std::string digits;
  // Each pass divides the magnitude by ten, byte by byte from the top, and the remainder is the
  // next decimal digit from the right. 04 D2 becomes 00 7B with remainder 4, that is 123 and the
  // digit 4. A quotient byte cannot exceed 255, as the remainder carried in is at most 9.
  for (;;) {
    bool zero = true;
    unsigned remainder = 0;
    for (size_t i = 0; i < count; i++) {
      unsigned current = remainder << 8 | magnitude[i];
      magnitude[i] = static_cast<unsigned char>(current / 10);
      remainder = current % 10;
      if (magnitude[i]) zero = false;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + remainder));
    if (zero) break;
  }
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  // A zero magnitude with the negative sign is written as NaN; this test must precede the scaling,
  // which would append zeros to it.
  if (digits == "0") {
    snprintf(out, kNumberText, "%s", negative ? "NaN" : "0");
    return;
  }
  std::string text;
  if (power >= 0) {
    text = digits + std::string(static_cast<size_t>(power), '0');
  } else {
    // Digits 1234 with 2 places give 12.34; with 5 places they are padded to 0.01234.
    auto places = static_cast<size_t>(-power);
    if (digits.size() > places) {
      text = digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
    } else {
      text = std::string("0.") + std::string(places - digits.size(), '0') + digits;
    }
  }
  snprintf(out, kNumberText, "%s%s", negative ? "-" : "", text.c_str());
}

// Takes the bytes as unsigned, at most the first four. The sign comes from the caller's cast: FF
// FE is -2 as a SMALLINT but 65534 as an INTEGER.
uint32_t integerValue(const unsigned char* v, size_t length) {
  uint32_t value = 0;
  for (size_t i = 0; i < length && i < 4; i++) value = value << 8 | v[i];
  return value;
}

// Decodes the value of a column of code whose length form was read (length
// bytes at v) into slot and returns its pointer (NULL for none); p is the
// cursor after the value bytes, moved past any parts that follow them.
void* decodeValue(QVCRowHandler* h, int32_t code, const unsigned char* v, size_t length, unsigned char* slot,
                  const unsigned char*& p) {
  switch (code) {
    case QVCTypePrimaryKey:
    case QVCTypeInteger:
    case QVCTypeIntervalYearMonth: {
      auto value = static_cast<int32_t>(integerValue(v, length));
      // Copied with memcpy, as the slot is plain bytes of the shared row buffer.
      memcpy(slot, &value, sizeof value);
      break;
    }
    case QVCTypeSmallint: {
      auto value = static_cast<int16_t>(integerValue(v, length));
      memcpy(slot, &value, sizeof value);
      break;
    }
    case QVCTypeTinyint: {
      auto value = static_cast<int8_t>(integerValue(v, length));
      memcpy(slot, &value, sizeof value);
      break;
    }
    case QVCTypeBoolean:
      slot[0] = v[0];
      break;
    case QVCTypeLongint: {
      int64_t value;
      // Up to three bytes are non-negative, exactly four are a signed 32-bit number, and longer
      // forms are taken as 64 bits. So FF FF FF FF is -1, while 4294967295 needs a leading zero
      // byte.
      if (length < 4) {
        value = integerValue(v, length);
      } else if (length == 4) {
        value = static_cast<int32_t>(integerValue(v, length));
      } else {
        uint64_t bits = 0;
        for (size_t i = 0; i < length; i++) bits = bits << 8 | v[i];
        value = static_cast<int64_t>(bits);
      }
      memcpy(slot, &value, sizeof value);
      break;
    }
    case QVCTypeFloat:
    case QVCTypeReal:
    case QVCTypeDouble:
    case QVCTypeIntervalDayTime: {
      double value = numberValue(v, length);
      memcpy(slot, &value, sizeof value);
      break;
    }
    case QVCTypeNumeric:
    case QVCTypeDecimal:
      if (h->numericAsText) {
        numberText(reinterpret_cast<char*>(slot), v, length);
      } else {
        double value = numberValue(v, length);
        memcpy(slot, &value, sizeof value);
      }
      break;
    case QVCTypeCharacter:
    case QVCTypeVarchar:
      // Points into the batch and not into slot, so the text outlives the next decode; writing
      // through it would change the batch itself.
      return const_cast<unsigned char*>(v);
    case QVCTypeBit:
    case QVCTypeBitVarying: {
      // The length is in bytes, and the bytes stay in the batch.
      QVCBitValue value = {static_cast<int32_t>(length), v};
      memcpy(slot, &value, sizeof value);
      break;
    }
    case QVCTypeDate: {
      double seconds = numberValue(v, length);
      if (h->rawValues) {
        memcpy(slot, &seconds, sizeof seconds);
      } else {
        int year, month, day;
        qvcdsConvertDateToYearMonthDay(seconds, &year, &month, &day);
        snprintf(reinterpret_cast<char*>(slot), 11, "%04d-%02d-%02d", year, month, day);
      }
      break;
    }
    case QVCTypeTime:
    case QVCTypeTimeTZ:
    case QVCTypeTimestamp:
    case QVCTypeTimestampTZ: {
      double seconds = numberValue(v, length - 4);
      // The number ends where the zone part begins. Of its four bytes the second is the sign and
      // the last two are the displacement; the first is not read.
      const unsigned char* zonePart = v + length - 4;
      int sign = zonePart[1] == 1 ? 1 : 0;
      int displacement = load_be16(zonePart + 2);
      auto* text = reinterpret_cast<char*>(slot);
      if (h->rawValues) {
        QVCTimeValue value = {seconds, static_cast<uint8_t>(sign), displacement};
        memcpy(slot, &value, sizeof value);
      } else if (code == QVCTypeTime) {
        // TIME and TIMESTAMP are shown in the handler's zone, the TZ kinds with the displacement
        // stored in the value. Without a zone the offset is 0 and TIMESTAMP falls back to UTC.
        qvcdsBuildTimeString(text, seconds, h->zoneOffset);
      } else if (code == QVCTypeTimeTZ) {
        qvcdsBuildTimeTZString(text, seconds, sign, displacement);
      } else if (code == QVCTypeTimestamp) {
        qvcdsBuildTimestampString(text, seconds, h->zone ? h->zone : qvctzTimeZone(nullptr, "UTC"));
      } else {
        qvcdsBuildTimestampTZString(text, seconds, sign, displacement);
      }
      break;
    }
    case QVCTypeClob:
    case QVCTypeBlob: {
      QVCLargeObjectValue value{};
      if (length == 24) {
        value.kind = 0;
        // The 24 characters with the @ sign, two quotes and the terminator fill the 28 bytes of
        // handle exactly.
        snprintf(value.handle, sizeof value.handle, "@'%.24s'", reinterpret_cast<const char*>(v));
      } else {
        value.kind = 1;
        value.length = static_cast<int32_t>(integerValue(v, length));
        value.bytes = p;
        // The inline bytes follow the value, so the cursor must pass them or the next column would
        // start inside the object.
        p += value.length;
      }
      memcpy(slot, &value, sizeof value);
      break;
    }
    case QVCTypeCircaDate: {
      size_t secondLength = *p++;
      double first = numberValue(v, length);
      double second = numberValue(p, secondLength);
      p += secondLength;
      if (h->rawValues) {
        memcpy(slot, &first, sizeof first);
        memcpy(slot + 8, &second, sizeof second);
      } else {
        int y1, m1, d1, y2, m2, d2;
        qvcdsConvertDateToYearMonthDay(first, &y1, &m1, &d1);
        qvcdsConvertDateToYearMonthDay(second, &y2, &m2, &d2);
        // Each quoted date takes 12 characters and the separator 4, so with the terminator the
        // text needs 29 of the 32 bytes reserved.
        snprintf(reinterpret_cast<char*>(slot), 32, "'%04d-%02d-%02d' TO '%04d-%02d-%02d'", y1, m1, d1, y2, m2,
                 d2);
      }
      break;
    }
    case QVCTypeAny: {
      // The value bytes were the actual type; its parameters and the value
      // as the actual type's follow (all checked when indexed).
      const unsigned char* cursor = p;
      // The length byte of the actual type is 1 to 4, which is also a valid length form, so
      // decodeRow has already read it as the length of this value.
      auto actual = static_cast<int32_t>(integerValue(v, length));
      int32_t parameters = 0;
      integerForm(cursor, cursor + 5, &parameters);
      QVCAnyValue any = {actual, parameters, nullptr};
      if (actual >= 0 && actual < QVCTypeAny) {
        size_t innerLength;
        lengthForm(cursor, cursor + 5 + 0xFFFFFFFFull, &innerLength);
        const unsigned char* inner = cursor;
        cursor += innerLength;
        // The inner value goes behind the record in the same slot. Passing cursor on lets a large
        // object or circa date move it past its extra parts. An inner NULL leaves any.value NULL,
        // while the column pointer itself is not.
        if (innerLength) any.value = decodeValue(h, actual, inner, innerLength, slot + anyValueOffset(), cursor);
      } else {
        cursor++;  // the null byte
      }
      p = cursor;
      memcpy(slot, &any, sizeof any);
      return slot;
    }
    default:
      return nullptr;  // no decoded value for other codes
  }
  return slot;
}

// Finds no column positions in the batch, so it decodes the columns strictly in order, each one
// leaving p at the next. currentRow must be a valid index; the values of the previous row are
// overwritten.
void decodeRow(QVCRowHandler* h) {
  const unsigned char* p = h->rowStarts[h->currentRow];
  for (int32_t c = 0; c < h->columnCount; c++) {
    size_t length;
    // Leaves room for the longest length form, five bytes, and the largest length, so the bounds
    // tests in lengthForm always pass here.
    const unsigned char* unlimited = p + 5 + 0xFFFFFFFFull;  // checked when indexed
    lengthForm(p, unlimited, &length);
    h->valueLengths[c] = length;
    if (length == 0) {
      h->values[c] = nullptr;
      continue;
    }
    const unsigned char* v = p;
    p += length;
    h->values[c] = decodeValue(h, h->codes[c], v, length, h->rowBuffer + h->offsets[c], p);
  }
}

}  // namespace

extern "C" {

// Has to run before the batch reaches a handler, which refuses one without an entry. Assigning
// replaces a leftover entry when the allocator reuses an address.
void qvcrhRememberBatch(const void* batch, uint32_t size) {
  if (!batch) return;
  std::lock_guard<std::mutex> guard(gBatchMutex);
  batchSizes()[batch] = size;
}

const char* qvcrhLastError(void) { return tLastError; }

// The batch belongs to this function from the call on, whether it succeeds or returns NULL. On
// success no row is decoded yet, and the values stay NULL until one is asked for.
QVCRowHandler* qvcrhInitWithOptions(void* batch, QVCMetaData* reply, int skip, int numericAsText, int timeZone) {
  uint32_t size = 0;
  // The entry is taken before any other test, so a batch that is rejected and freed below leaves
  // none behind.
  bool known = batch && takeBatchSize(batch, &size);
  if (!batch || !reply || qvcmdColumnCount(reply) == 0) {
    // Rows of a result whose header gave no columns (a damaged "meta=")
    // cannot be read: that is a failure with a text, like a damaged batch.
    if (batch && reply)
      refuse(qvcmdDatabaseConnection(reply), "Damaged row batch: the result's header describes no columns");
    free(batch);
    return nullptr;
  }
  auto* h = static_cast<QVCRowHandler*>(calloc(1, sizeof(QVCRowHandler)));
  if (!h) {
    free(batch);
    return nullptr;
  }
  h->connection = qvcmdDatabaseConnection(reply);
  h->columnCount = qvcmdColumnCount(reply);
  h->outputCharacterSet = qvcdcOutputCharacterSet(qvcmdDatabaseConnection(reply));
  h->rawValues = skip;
  h->numericAsText = numericAsText;
  h->batches = qvaAllocInit(0);
  // Makes the array release its batches, so qvcrhRelease needs no loop over them.
  qvaSetReleaseObjects(h->batches, 1);
  auto columns = static_cast<size_t>(h->columnCount);
  h->values = static_cast<void**>(calloc(columns, sizeof(void*)));
  h->valueLengths = static_cast<size_t*>(calloc(columns, sizeof(size_t)));
  h->codes = static_cast<int32_t*>(calloc(columns, sizeof(int32_t)));
  h->sizes = static_cast<int32_t*>(calloc(columns, sizeof(int32_t)));
  h->offsets = static_cast<int32_t*>(calloc(columns, sizeof(int32_t)));
  int32_t offset = 0;
  for (int32_t c = 0; c < h->columnCount; c++) {
    h->codes[c] = qvcdmdDatatypeCode(qvcmdDatatypeMetaDataAtIndex(reply, c));
    Layout layout = layoutOf(h->codes[c], skip != 0, numericAsText != 0);
    // Rounds up to a multiple of the alignment: offset 5 with alignment 8 gives (5 + 7) / 8 * 8 =
    // 8.
    offset = (offset + layout.alignment - 1) / layout.alignment * layout.alignment;
    h->offsets[c] = offset;
    h->sizes[c] = layout.size;
    offset += layout.size;
  }
  // A row with only character columns needs no room; one byte is allocated then, because calloc of
  // size 0 may return NULL.
  h->rowBuffer = static_cast<unsigned char*>(calloc(offset ? static_cast<size_t>(offset) : 1, 1));
  if (timeZone) {
    h->zone = qvctzTimeZone(qvcmdDatabaseConnection(reply), qvcmdTimeZone(reply));
    h->zoneOffset = qvctzZoneOfNow(h->zone);
  }
  if (!known) {
    // Freed by hand because the batch is not yet in h->batches; after qvaAddObject below,
    // qvcrhRelease does it.
    free(batch);
    refuse(h, "Damaged row batch: a batch of unknown size");
    qvcrhRelease(h);
    return nullptr;
  }
  qvaAddObject(h->batches, batch);
  if (!indexBatch(h, static_cast<unsigned char*>(batch), size)) {
    qvcrhRelease(h);
    return nullptr;
  }
  h->currentRow = 0;
  return h;
}

QVCRowHandler* qvcrhInitWith(void* batch, QVCMetaData* reply) { return qvcrhInitWithOptions(batch, reply, 0, 0, 1); }

QVCRowHandler* qvcrhInitWithSkipFormatting(void* batch, QVCMetaData* reply, int skip) {
  return qvcrhInitWithOptions(batch, reply, skip, 0, 1);
}

// Returns 1 only when the batch was kept. A 0 with no new error text means there was nothing to
// add, as for an empty batch before the first row.
int qvcrhAddBatch(QVCRowHandler* h, void* batch) {
  if (!batch) return 0;
  uint32_t size = 0;
  if (!h) {
    free(batch);
    return 0;
  }
  if (!takeBatchSize(batch, &size)) {
    free(batch);
    return refuse(h, "Damaged row batch: a batch of unknown size");
  }
  if (size >= 4 && load_be32(batch) == 0 && h->rowCount == 0) {
    free(batch);
    return 0;
  }
  int32_t before = h->rowCount;
  // Here the batch joins h->batches only after it passed, so a refused one is freed directly and
  // the rows already indexed remain usable.
  if (!indexBatch(h, static_cast<unsigned char*>(batch), size)) {
    free(batch);
    h->rowCount = before;
    return 0;
  }
  qvaAddObject(h->batches, batch);
  return 1;
}

int qvcrhRowCount(const QVCRowHandler* h) { return h ? h->rowCount : 0; }
int qvcrhColumnCount(const QVCRowHandler* h) { return h ? h->columnCount : 0; }

char* qvcrhConvertToOutputCharSet(int set, char* text) {
  if (set == 1 && text) utf8ToLatin1(text);
  return text;
}

// An index out of range returns NULL and leaves the current row and its decoded values alone.
void** qvcrhRowAtIndex(QVCRowHandler* h, int index) {
  if (!h || index < 0 || index >= h->rowCount) return nullptr;
  h->currentRow = index;
  decodeRow(h);
  return h->values;
}

void** qvcrhFirstRow(QVCRowHandler* h) { return qvcrhRowAtIndex(h, 0); }

void** qvcrhNextRow(QVCRowHandler* h) {
  if (!h) return nullptr;
  // Stops at rowCount, so further calls at the end keep returning NULL. The position starts at 0,
  // so the first row comes from qvcrhFirstRow, not from here.
  if (h->currentRow < h->rowCount) h->currentRow++;
  return qvcrhRowAtIndex(h, h->currentRow);
}

int qvcrhBytesAtColumn(const QVCRowHandler* h, int column, const unsigned char** bytes, size_t* length) {
  // Before a first decode the values are all NULL, so this returns 0. When it does, bytes and
  // length are left unset.
  if (!h || column < 0 || column >= h->columnCount || !h->values[column]) return 0;
  switch (h->codes[column]) {
    case QVCTypeCharacter:
    case QVCTypeVarchar:
      *bytes = static_cast<const unsigned char*>(h->values[column]);
      *length = h->valueLengths[column] - 1;
      return 1;
    case QVCTypeBit:
    case QVCTypeBitVarying: {
      auto* value = static_cast<const QVCBitValue*>(h->values[column]);
      *bytes = value->bytes;
      *length = static_cast<size_t>(value->length);
      return 1;
    }
    case QVCTypeClob:
    case QVCTypeBlob: {
      auto* value = static_cast<const QVCLargeObjectValue*>(h->values[column]);
      // A handle only names an object held elsewhere, so there are no bytes to give.
      if (value->kind != 1) return 0;
      *bytes = value->bytes;
      *length = static_cast<size_t>(value->length);
      return 1;
    }
    default:
      return 0;
  }
}

void qvcrhRelease(QVCRowHandler* h) {
  if (!h) return;
  free(h->values);
  free(h->valueLengths);
  free(h->rowStarts);
  free(h->rowBuffer);
  free(h->codes);
  free(h->sizes);
  free(h->offsets);
  // Ends the life of the character, bit and inline large-object bytes that callers may still point
  // to.
  qvaRelease(h->batches);
  free(h);
}

}  // extern "C"
