/*
 * Turns loaded values into row-batch bytes and back. qvtinfPutValue goes through putAs, a switch
 * on the type code that picks an integer, number, time, text, bit or large-object form;
 * qvtinfReadValue goes through readAs, the matching switch, over a Reader that checks the bytes
 * left before it takes them. The two switches must stay in step, since outside ANY TYPE the bytes
 * do not name their type. qvtinfBatchRowTexts applies the reading side to a whole batch, with the
 * column types taken from the table interface.
 */
#include "QVResultBatches.h"

#include <cstdlib>
#include <cstring>

#include "KSByteOrder.h"
#include "QVBatchRows.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVInlineObjects.h"
#include "QVRowText.h"
#include "QVTableInterface.h"
#include "QVSessionErrors.h"
#include "QVTBlobs.h"

namespace {

constexpr uint8_t kNull = 0;
// Length bytes 1 to 4 belong to the integer form, so an 8 in front of a LONGINT can only mean
// eight raw bytes.
constexpr uint8_t kLongForm = 8;
constexpr uint8_t kHandleForm = QVBLOB_HANDLE_LENGTH;
constexpr uint32_t kLowFlagBits = 0xFFFF;
constexpr uint32_t kLargestShortPrefix = 253;
constexpr uint32_t kLargestMiddlePrefix = 0xFFFE;
constexpr uint8_t kMiddlePrefix = 254;
constexpr uint8_t kLongPrefix = 255;
// Actual types above this code are written as null by qvtinfPutValue, and qvtinfReadValue insists
// on that null.
constexpr int32_t kLargestActualType = QVTypeCircaDate;

// The count field has four bits and could say 15; the cap of 8 keeps the writers within what
// decimalBody accepts on reading.
uint32_t magnitudeWords(const QVDecimal* number) {
  const uint32_t k = (number->flags >> QVDecCountShift) & 0xF;
  return k > 8 ? 8 : k;
}

// Exponent byte, sign byte, then the magnitude words most significant first.
void putDecimalBody(QVBatchRows* batch, const QVDecimal* number, uint32_t k) {
  qvbrAppendByte(batch, uint8_t(number->flags >> QVDecExponentShift));
  qvbrAppendByte(batch, (number->flags & QVDecSignBit) ? 1 : 0);
  // words[0] is the least significant: with k = 2 the order is words[1], words[0], each with its
  // high byte first.
  for (uint32_t i = k; i > 0; i--) {
    qvbrAppendByte(batch, uint8_t(number->words[i - 1] >> 8));
    qvbrAppendByte(batch, uint8_t(number->words[i - 1]));
  }
}

void putHandle(QVBatchRows* batch, const QVTBlobRef* reference) {
  char text[QVBLOB_HANDLE_LENGTH + 1];
  qvacBlobHandleText(reference, text);
  qvbrAppendByte(batch, kHandleForm);
  qvbrAppendBytes(batch, text, QVBLOB_HANDLE_LENGTH);
}

// The value's data read as the type code (the actual type of an ANY TYPE
// value, or its own).
void putAs(QVBatchRows* batch, const QVExpr* value, int32_t code) {
  switch (code) {
    case QVTypePrimaryKey:
      return qvtinfPutInteger(batch, uint32_t(value->pkValue));
    case QVTypeBoolean:
      return qvtinfPutInteger(batch, value->truth);
    case QVTypeInteger:
    case QVTypeYearMonthInterval:
      return qvtinfPutInteger(batch, uint32_t(value->ival));
    case QVTypeSmallint:
      // Widened with its sign first, so -2 becomes FFFFFFFE and goes as 04 FF FF FF FE; readAs
      // cuts it back to 16 bits.
      return qvtinfPutInteger(batch, uint32_t(int32_t(value->sival)));
    case QVTypeTinyint:
      return qvtinfPutInteger(batch, uint32_t(qvexecTinyintFromByte(value->tival)));
    case QVTypeLongint: {
      const int64_t n = value->longValue;
      // Only 0 to 0x7FFFFFFF takes the integer form, which readAs widens without a sign. -1 and
      // 3000000000 both go as 08 and eight bytes.
      if (n >= 0 && n <= 0x7FFFFFFF) return qvtinfPutInteger(batch, uint32_t(n));
      uint8_t bytes[8];
      store_be64(bytes, uint64_t(n));
      qvbrAppendByte(batch, kLongForm);
      return qvbrAppendBytes(batch, bytes, sizeof bytes);
    }
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeDouble:
    case QVTypeNumeric:
    case QVTypeDecimal:
    case QVTypeDate:
    case QVTypeDayTimeInterval:
      return qvtinfPutNumber(batch, value->decimal);
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
      return qvtinfPutTime(batch, value->decimal);
    case QVTypeCharacter: {
      uint32_t n = value->length;
      // Zero padding is dropped: "ab" followed by two zero bytes gives n = 2 and a prefix of 3. A
      // zero inside a value whose last byte is not zero is kept.
      if (n > 0 && value->chars[n - 1] == 0) n = uint32_t(strnlen(value->chars, n));
      qvtinfPutLengthPrefix(batch, n + 1);
      qvbrAppendBytes(batch, value->chars, n);
      return qvbrAppendByte(batch, 0);
    }
    case QVTypeVarchar:
      // The prefix counts the closing zero byte, so an empty text is 01 00 and stays distinct from
      // null's single 00.
      qvtinfPutLengthPrefix(batch, value->length + 1);
      qvbrAppendBytes(batch, value->chars, value->length);
      return qvbrAppendByte(batch, 0);
    case QVTypeBit:
    case QVTypeVarbit:
      qvtinfPutLengthPrefix(batch, value->length);
      return qvbrAppendBytes(batch, value->bits, value->length);
    case QVTypeClob:
    case QVTypeBlob:
      // Threshold 0 sends every reference as a handle, so the null context is never needed to read
      // an object or raise an exception.
      return qvtinfPutLargeObject(nullptr, batch, value, 0);
    case QVTypeCircaDate:
      qvtinfPutNumber(batch, &value->circa[0]);
      return qvtinfPutNumber(batch, &value->circa[1]);
    default:
      return qvbrAppendByte(batch, kNull);
  }
}

}  // namespace

// 300 goes as 02 01 2C, while 65535 fails the 0xFFFE test and goes as 03 00 FF FF. The branches
// write the length and the upper bytes; the last statement writes the lowest byte for all four.
void qvtinfPutInteger(QVBatchRows* batch, uint32_t word) {
  if (word <= 0xFF) {
    qvbrAppendByte(batch, 1);
  } else if (word <= 0xFFFE) {
    qvbrAppendByte(batch, 2);
    qvbrAppendByte(batch, uint8_t(word >> 8));
  } else if (word <= 0xFFFFFF) {
    qvbrAppendByte(batch, 3);
    qvbrAppendByte(batch, uint8_t(word >> 16));
    qvbrAppendByte(batch, uint8_t(word >> 8));
  } else {
    qvbrAppendByte(batch, 4);
    qvbrAppendByte(batch, uint8_t(word >> 24));
    qvbrAppendByte(batch, uint8_t(word >> 16));
    qvbrAppendByte(batch, uint8_t(word >> 8));
  }
  qvbrAppendByte(batch, uint8_t(word));
}

void qvtinfPutLengthPrefix(QVBatchRows* batch, uint32_t count) {
  // 254 and 255 are markers, so a count of 254 already needs the middle form: FE 00 FE.
  if (count <= kLargestShortPrefix) return qvbrAppendByte(batch, uint8_t(count));
  uint8_t bytes[4];
  if (count <= kLargestMiddlePrefix) {
    qvbrAppendByte(batch, kMiddlePrefix);
    store_be16(bytes, uint16_t(count));
    return qvbrAppendBytes(batch, bytes, 2);
  }
  qvbrAppendByte(batch, kLongPrefix);
  store_be32(bytes, count);
  qvbrAppendBytes(batch, bytes, 4);
}

void qvtinfPutNumber(QVBatchRows* batch, const QVDecimal* number) {
  const uint32_t k = magnitudeWords(number);
  // The short form drops the exponent. A zero magnitude with the sign bit set does not qualify and
  // goes as length 2, exponent and sign.
  if (k == 0 && !(number->flags & QVDecSignBit)) {
    qvbrAppendByte(batch, 1);
    return qvbrAppendByte(batch, 0);
  }
  qvbrAppendByte(batch, uint8_t(2 + 2 * k));
  putDecimalBody(batch, number, k);
}

void qvtinfPutTime(QVBatchRows* batch, const QVDecimal* number) {
  const uint32_t k = magnitudeWords(number);
  const uint32_t flags = number->flags;
  // The low 16 flag bits must be clear as well, so a zero time with a non-zero displacement takes
  // the other branch, with k = 0 and length 6.
  if (k == 0 && !(flags & QVDecSignBit) && (flags & kLowFlagBits) == 0) {
    qvbrAppendByte(batch, 5);
    qvbrAppendByte(batch, 0);
  } else {
    qvbrAppendByte(batch, uint8_t(6 + 2 * k));
    putDecimalBody(batch, number, k);
  }
  // The lengths 5 and 6 + 2k already count these four bytes. A displacement of 3600 ends as 0E 10.
  qvbrAppendByte(batch, (flags & QVDecZonePresentBit) ? 1 : 0);
  qvbrAppendByte(batch, (flags & QVDecDisplacementSignBit) ? 1 : 0);
  qvbrAppendByte(batch, uint8_t((flags & QVDecDisplacementMask) >> 8));
  qvbrAppendByte(batch, uint8_t(flags & QVDecDisplacementMask));
}

void qvtinfPutLargeObject(QVExecuteContext* context, QVBatchRows* batch, const QVExpr* value, uint32_t threshold) {
  const bool isReference = value->stored && value->length == QVBlobRefSize;
  if (!isReference) {
    // The object's own bytes (a computed value): they go inline.
    qvtinfPutInteger(batch, value->length);
    return qvbrAppendBytes(batch, value->stored, value->stored ? value->length : 0);
  }
  QVTBlobRef reference;
  memcpy(reference.bytes, value->stored, QVBlobRefSize);
  const uint32_t length = qvtBlobRefLength(&reference);
  // With threshold 100 an object of 80 bytes goes inline and one of 100 bytes as a handle; a
  // length of 24 takes the handle whatever the threshold.
  if (length >= threshold || length == QVBLOB_HANDLE_LENGTH) return putHandle(batch, &reference);
  // The length is out before the read is tried, so a failed read must still supply that many
  // bytes.
  qvtinfPutInteger(batch, length);
  // Without a context or a transaction nothing is read and the zero bytes below are sent. A buffer
  // that is returned is this function's to free.
  uint8_t* bytes = context && context->transaction ? qvtReadBlob(context->transaction, &reference) : nullptr;
  if (bytes) {
    qvbrAppendBytes(batch, bytes, length);
    free(bytes);
    return;
  }
  // The batch stays decodable: the length's worth of zero bytes.
  if (context) qvsesExceptionCondition(context, QVERR_NO_SUCH_LARGE_OBJECT);
  for (uint32_t i = 0; i < length; i++) qvbrAppendByte(batch, 0);
}

void qvtinfPutValue(QVBatchRows* batch, const QVExpr* value) {
  // A null ANY TYPE value also ends here, without its two type words.
  if (value->isNull) return qvbrAppendByte(batch, kNull);
  const int32_t code = qvexecTypeCode(value);
  if (code != QVTypeAny) return putAs(batch, value, code);
  const int32_t actual = value->anyActualType;
  qvtinfPutInteger(batch, uint32_t(actual));
  qvtinfPutInteger(batch, value->anyActualParams);
  // The type words are already written, so a code outside the range still needs a null byte to
  // keep the reader in step.
  if (actual < 0 || actual > kLargestActualType) return qvbrAppendByte(batch, kNull);
  putAs(batch, value, actual);
}

// ---- Reading ----

namespace {

// A cursor over the bytes from p up to end. A failed call may have moved p; the public readers
// copy r.p back only on success, which is how the caller's position survives a failure.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool take(size_t n, const uint8_t** bytes) {
    // Compares with the bytes left instead of forming p + n, which could lie beyond the buffer.
    if (size_t(end - p) < n) return false;
    *bytes = p;
    p += n;
    return true;
  }
  bool byte(uint8_t* b) {
    const uint8_t* one;
    if (!take(1, &one)) return false;
    *b = *one;
    return true;
  }
  // Integer form: a length of 1 to 4, then that many bytes.
  bool integer(uint32_t* word) {
    uint8_t n;
    const uint8_t* bytes;
    // Refuses 0 and 8 as well, so callers have to look for null and for the long form beforehand.
    if (!byte(&n) || n < 1 || n > 4 || !take(n, &bytes)) return false;
    *word = 0;
    for (uint8_t i = 0; i < n; i++) *word = *word << 8 | bytes[i];
    return true;
  }
  bool lengthPrefix(uint32_t* count) {
    uint8_t first;
    const uint8_t* bytes;
    if (!byte(&first)) return false;
    if (first <= kLargestShortPrefix) {
      *count = first;
    } else if (first == kMiddlePrefix) {
      if (!take(2, &bytes)) return false;
      *count = load_be16(bytes);
    } else {
      if (!take(4, &bytes)) return false;
      *count = load_be32(bytes);
    }
    // Tests that the counted bytes are there but leaves them for the caller to take.
    return size_t(end - p) >= *count;
  }
  // Exponent, sign and k words into a decimal (flags above bit 17 only).
  bool decimalBody(uint32_t k, QVDecimal* number) {
    const uint8_t* bytes;
    // k comes from the input: a length byte of 254 would give 126. It is refused before any word
    // is stored.
    if (k > 8 || !take(2 + 2 * size_t(k), &bytes)) return false;
    memset(number, 0, sizeof *number);
    number->flags = uint32_t(bytes[0]) << QVDecExponentShift | k << QVDecCountShift | (bytes[1] ? QVDecSignBit : 0);
    // Undoes putDecimalBody's order: the first pair read lands in words[k - 1].
    for (uint32_t i = 0; i < k; i++) number->words[k - 1 - i] = load_be16(bytes + 2 + 2 * i);
    return true;
  }
  bool number(QVDecimal* out) {
    uint8_t length;
    if (!byte(&length)) return false;
    if (length == 1) {
      uint8_t zero;
      if (!byte(&zero) || zero != 0) return false;
      memset(out, 0, sizeof *out);
      return true;
    }
    // Stands before the subtraction, which would go below zero for length 0. Length 6 gives k = 2.
    if (length < 2 || length % 2 != 0) return false;
    return decimalBody(uint32_t(length - 2) / 2, out);
  }
  bool time(QVDecimal* out) {
    // Length 5 is the zero form and 6 + 2k the other, so 10 gives k = 2. The range test comes
    // first in the condition below so that length - 6 cannot go negative.
    uint8_t length;
    if (!byte(&length)) return false;
    if (length == 5) {
      uint8_t zero;
      if (!byte(&zero) || zero != 0) return false;
      memset(out, 0, sizeof *out);
    } else if (length < 6 || length % 2 != 0 || !decimalBody(uint32_t(length - 6) / 2, out)) {
      return false;
    }
    const uint8_t* zone;
    if (!take(4, &zone)) return false;
    // Merged in last, because both branches above clear the flags.
    out->flags |= (zone[0] ? QVDecZonePresentBit : 0) | (zone[1] ? QVDecDisplacementSignBit : 0) | load_be16(zone + 2);
    return true;
  }
};

bool readAs(Reader* r, QVExpr* v, int32_t code) {
  uint32_t word = 0;
  switch (code) {
    case QVTypePrimaryKey:
      if (!r->integer(&word)) return false;
      v->pkValue = int32_t(word);
      return true;
    case QVTypeBoolean:
      if (!r->integer(&word)) return false;
      v->truth = uint8_t(word);
      return true;
    case QVTypeInteger:
    case QVTypeYearMonthInterval:
      if (!r->integer(&word)) return false;
      v->ival = int32_t(word);
      return true;
    case QVTypeSmallint:
      if (!r->integer(&word)) return false;
      v->sival = int16_t(word);
      return true;
    case QVTypeTinyint:
      if (!r->integer(&word)) return false;
      v->tival = uint8_t(word);
      return true;
    case QVTypeLongint: {
      // Peeks, since integer would refuse the 8 after consuming it. The nine bytes taken are the
      // form byte and the value.
      if (r->p < r->end && *r->p == kLongForm) {
        const uint8_t* bytes;
        if (!r->take(9, &bytes)) return false;
        v->longValue = int64_t(load_be64(bytes + 1));
        return true;
      }
      if (!r->integer(&word)) return false;
      v->longValue = word;
      return true;
    }
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeDouble:
    case QVTypeNumeric:
    case QVTypeDecimal:
    case QVTypeDate:
    case QVTypeDayTimeInterval:
      // The decimal lives in the record itself; a plain copy of the record would still point at
      // this one's storage.
      v->decimal = &v->inlineDecimal;
      return r->number(v->decimal);
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
      v->decimal = &v->inlineDecimal;
      return r->time(v->decimal);
    case QVTypeCharacter:
    case QVTypeVarchar: {
      const uint8_t* bytes;
      // The count includes the closing zero byte, so a count of 0 is malformed and the last byte
      // has to be that zero; length then leaves it out.
      if (!r->lengthPrefix(&word) || word == 0 || !r->take(word, &bytes) || bytes[word - 1] != 0) return false;
      v->chars = reinterpret_cast<const char*>(bytes);
      v->length = word - 1;
      return true;
    }
    case QVTypeBit:
    case QVTypeVarbit: {
      const uint8_t* bytes;
      if (!r->lengthPrefix(&word) || !r->take(word, &bytes)) return false;
      v->bits = bytes;
      v->length = word;
      return true;
    }
    case QVTypeClob:
    case QVTypeBlob: {
      const uint8_t* bytes;
      // 24 cannot be the length byte of an integer form, so one look tells a handle from inline
      // bytes.
      if (r->p < r->end && *r->p == kHandleForm) {
        QVTBlobRef reference;
        if (!r->take(1 + QVBLOB_HANDLE_LENGTH, &bytes) ||
            !qvacBlobHandleFromText(reinterpret_cast<const char*>(bytes + 1), QVBLOB_HANDLE_LENGTH, &reference))
          return false;
        memcpy(v->inlineHandle, reference.bytes, QVBlobRefSize);
        v->stored = v->inlineHandle;
        // This length is what lets qvtinfPutLargeObject and qvtinfStoredForm recognise a reference
        // again.
        v->length = QVBlobRefSize;
        return true;
      }
      if (!r->integer(&word) || !r->take(word, &bytes)) return false;
      v->stored = bytes;
      v->length = word;
      return true;
    }
    case QVTypeCircaDate:
      v->circa = v->inlineCirca;
      return r->number(&v->circa[0]) && r->number(&v->circa[1]);
    default:
      return false;
  }
}

}  // namespace

int qvtinfReadNumber(const uint8_t** at, const uint8_t* end, QVDecimal* number) {
  Reader r{*at, end};
  if (!r.number(number)) return 0;
  *at = r.p;
  return 1;
}

int qvtinfReadValue(const uint8_t** at, const uint8_t* end, QVExpr* value) {
  Reader r{*at, end};
  // Set before anything is read, so a failed read still leaves the record marked loaded and not
  // null; callers have to go by the result.
  value->isLoaded = 1;
  value->isNull = 0;
  if (r.p < r.end && *r.p == kNull) {
    r.p++;
    value->isNull = 1;
    *at = r.p;
    return 1;
  }
  int32_t code = qvexecTypeCode(value);
  if (code == QVTypeAny) {
    uint32_t actual = 0, parameters = 0;
    if (!r.integer(&actual) || !r.integer(&parameters)) return 0;
    value->anyActualType = uint8_t(actual);
    value->anyActualParams = parameters;
    // Tests the whole word, not the byte kept in the record: 256 is out of range although its low
    // byte is 0.
    if (actual > uint32_t(kLargestActualType)) {
      uint8_t none;
      if (!r.byte(&none) || none != kNull) return 0;
      value->isNull = 1;
      *at = r.p;
      return 1;
    }
    code = int32_t(actual);
  }
  if (!readAs(&r, value, code)) return 0;
  *at = r.p;
  return 1;
}

int qvtinfBatchRowTexts(QVTableInterface* tableInterface, const uint8_t* bytes, size_t size,
                        std::vector<std::string>* rows) {
  if (size < QVBR_HEADER_SIZE) return 0;
  const uint32_t count = load_be32(bytes);
  // Rows follow the header with nothing between them, so at simply runs on from value to value.
  const uint8_t* at = bytes + QVBR_HEADER_SIZE;
  const uint8_t* end = bytes + size;
  const int32_t columns = qvtinfColumnCount(tableInterface);
  for (uint32_t r = 0; r < count; r++) {
    std::string row;
    row.reserve(64);  // most rows' text in one allocation
    if (tableInterface->countOnly || tableInterface->kind == IL2KindSelectUnique) {
      // One value of its own form: the count, or the unique number.
      QVExpr value;
      qvexecClearValue(&value);
      qvexecSetTypeCode(&value, tableInterface->countOnly ? QVTypeNumeric : QVTypeInteger);
      if (!qvtinfReadValue(&at, end, &value)) return 0;
      row = qvtinfValueText(&value);
    } else {
      for (int32_t i = 0; i < columns; i++) {
        QVExpr value;
        qvexecClearValue(&value);
        // The record needs its type before the read, which picks the form to expect by it.
        qvexecSetType(&value, il2Slot(qvtinfColumnDescrAt(tableInterface, i), IL2ColumnSlotType));
        if (!qvtinfReadValue(&at, end, &value)) return 0;
        if (i > 0) row += '|';
        qvtinfAppendValueText(&value, &row);
      }
    }
    rows->push_back(std::move(row));
  }
  // Bytes left over also make the batch invalid. After a failure the rows already decoded stay in
  // the caller's vector.
  return at == end ? 1 : 0;
}
