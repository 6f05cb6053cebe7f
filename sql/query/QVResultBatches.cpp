#include "QVResultBatches.h"

#include <cstdlib>
#include <cstring>

#include "KSByteOrder.h"
#include "QVBatchRows.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVInlineObjects.h"
#include "QVSessionErrors.h"
#include "QVTBlobs.h"

namespace {

constexpr uint8_t kNull = 0;
constexpr uint8_t kLongForm = 8;
constexpr uint8_t kHandleForm = QVBLOB_HANDLE_LENGTH;
constexpr uint32_t kLowFlagBits = 0xFFFF;
constexpr uint32_t kLargestShortPrefix = 253;
constexpr uint32_t kLargestMiddlePrefix = 0xFFFE;
constexpr uint8_t kMiddlePrefix = 254;
constexpr uint8_t kLongPrefix = 255;
constexpr int32_t kLargestActualType = QVTypeCircaDate;

uint32_t magnitudeWords(const QVDecimal* number) {
  const uint32_t k = (number->flags >> QVDecCountShift) & 0xF;
  return k > 8 ? 8 : k;
}

// Exponent byte, sign byte, then the magnitude words most significant first.
void putDecimalBody(QVBatchRows* batch, const QVDecimal* number, uint32_t k) {
  qvbrAppendByte(batch, uint8_t(number->flags >> QVDecExponentShift));
  qvbrAppendByte(batch, (number->flags & QVDecSignBit) ? 1 : 0);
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
      return qvtinfPutInteger(batch, uint32_t(int32_t(value->sival)));
    case QVTypeTinyint:
      return qvtinfPutInteger(batch, uint32_t(qvexecTinyintFromByte(value->tival)));
    case QVTypeLongint: {
      const int64_t n = value->longValue;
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
      if (n > 0 && value->chars[n - 1] == 0) n = uint32_t(strnlen(value->chars, n));
      qvtinfPutLengthPrefix(batch, n + 1);
      qvbrAppendBytes(batch, value->chars, n);
      return qvbrAppendByte(batch, 0);
    }
    case QVTypeVarchar:
      qvtinfPutLengthPrefix(batch, value->length + 1);
      qvbrAppendBytes(batch, value->chars, value->length);
      return qvbrAppendByte(batch, 0);
    case QVTypeBit:
    case QVTypeVarbit:
      qvtinfPutLengthPrefix(batch, value->length);
      return qvbrAppendBytes(batch, value->bits, value->length);
    case QVTypeClob:
    case QVTypeBlob:
      return qvtinfPutLargeObject(nullptr, batch, value, 0);
    case QVTypeCircaDate:
      qvtinfPutNumber(batch, &value->circa[0]);
      return qvtinfPutNumber(batch, &value->circa[1]);
    default:
      return qvbrAppendByte(batch, kNull);
  }
}

}  // namespace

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
  if (k == 0 && !(flags & QVDecSignBit) && (flags & kLowFlagBits) == 0) {
    qvbrAppendByte(batch, 5);
    qvbrAppendByte(batch, 0);
  } else {
    qvbrAppendByte(batch, uint8_t(6 + 2 * k));
    putDecimalBody(batch, number, k);
  }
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
  if (length >= threshold || length == QVBLOB_HANDLE_LENGTH) return putHandle(batch, &reference);
  qvtinfPutInteger(batch, length);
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
  if (value->isNull) return qvbrAppendByte(batch, kNull);
  const int32_t code = qvexecTypeCode(value);
  if (code != QVTypeAny) return putAs(batch, value, code);
  const int32_t actual = value->anyActualType;
  qvtinfPutInteger(batch, uint32_t(actual));
  qvtinfPutInteger(batch, value->anyActualParams);
  if (actual < 0 || actual > kLargestActualType) return qvbrAppendByte(batch, kNull);
  putAs(batch, value, actual);
}
