/*
 * Moves values between their stored bytes and the typed fields of a QVExpr, and works out exact
 * and interval literals. The type words set by qvexecSetType steer the rest: qvexecLoadValue
 * checks the stored length and decodes, qvexecStoredImage encodes again, and
 * qvexecValueAddressForType picks the field that holds the value. Interval literals get their
 * operand from the evaluator installed with qvexecSetEvaluator, then pass it as a NUL-terminated
 * text to the interval readers. A QVExpr may point into itself, so it has to be copied with
 * qvexecCopyValue and not by plain assignment.
 */
#include "QVExecValues.h"

#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVExecDateText.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"

namespace {

// One pointer shared by all calls; while it is null, evaluate fails with a condition.
QVEvaluateFunction gEvaluate = nullptr;

// Bytes the stored form of each code needs before it can be loaded; 0: any.
size_t storedSize(int32_t code) {
  switch (code) {
    case QVTypePrimaryKey:
    case QVTypeInteger:
    case QVTypeYearMonthInterval:
      return 4;
    case QVTypeBoolean:
    case QVTypeTinyint:
      return 1;
    case QVTypeSmallint:
      return 2;
    case QVTypeLongint:
      return 8;
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeNumeric:
    case QVTypeDate:
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
    case QVTypeDayTimeInterval:
      return QVShortDecimalSize;
    case QVTypeDouble:
    case QVTypeDecimal:
      return QVDecImageSize;
    case QVTypeClob:
    case QVTypeBlob:
      return QVBlobRefSize;
    case QVTypeCircaDate:
      return 2 * QVShortDecimalSize;
    default:
      return 0;
  }
}

// A 12-byte stored decimal: the rest of the 20-byte image is zero.
void loadShortDecimal(QVDecimal* to, const uint8_t* bytes) {
  uint8_t image[QVDecImageSize] = {};
  std::memcpy(image, bytes, QVShortDecimalSize);
  qvdecFromBytes(to, image);
}

// Fills both the 64-bit and the decimal form, so later code can read either. The decimal takes the
// number as a high and a low 32-bit half.
void setIntegers(QVExpr* value, int64_t n) {
  value->longValue = n;
  qvdecFromLongLong(&value->inlineDecimal, static_cast<int32_t>(n >> 32), static_cast<uint32_t>(n));
  value->decimal = &value->inlineDecimal;
}

// Expects a code already taken out of ANY and a stored length already checked; qvexecLoadValue
// does both.
void loadAs(QVExpr* value, int32_t code) {
  const auto* bytes = static_cast<const uint8_t*>(value->stored);
  switch (code) {
    case QVTypePrimaryKey:
      value->pkValue = value->ival = static_cast<int32_t>(load_be32(bytes));
      setIntegers(value, value->ival);
      break;
    case QVTypeBoolean:
      value->truth = bytes[0];
      break;
    case QVTypeInteger:
      value->ival = static_cast<int32_t>(load_be32(bytes));
      setIntegers(value, value->ival);
      break;
    case QVTypeSmallint:
      // The cast to int16_t keeps the sign: the bytes FF FE give -2, and the wider fields follow
      // from that.
      value->sival = static_cast<int16_t>(load_be16(bytes));
      value->ival = value->pkValue = value->sival;
      setIntegers(value, value->sival);
      break;
    case QVTypeTinyint:
      // tival keeps the raw byte, while ival and sival get the signed number it stands for.
      value->tival = bytes[0];
      value->ival = qvexecTinyintFromByte(bytes[0]);
      value->sival = static_cast<int16_t>(value->ival);
      setIntegers(value, value->ival);
      break;
    case QVTypeLongint:
      setIntegers(value, static_cast<int64_t>(load_be64(bytes)));
      break;
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeNumeric:
    case QVTypeDate:
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
    case QVTypeDayTimeInterval:
      loadShortDecimal(&value->inlineDecimal, bytes);
      value->decimal = &value->inlineDecimal;
      break;
    case QVTypeDouble:
    case QVTypeDecimal:
      qvdecFromBytes(&value->inlineDecimal, bytes);
      value->decimal = &value->inlineDecimal;
      break;
    case QVTypeCharacter:
      // An empty value may have no stored bytes at all, so it gets a real empty text instead of a
      // null pointer.
      value->chars = value->length == 0 ? "" : reinterpret_cast<const char*>(bytes);
      // A CHARACTER value that ends in a zero byte is cut at its first one: "ab" followed by two
      // zeros goes from length 4 to 2. VARCHAR keeps its full length.
      if (value->length > 0 && bytes[value->length - 1] == 0) {
        value->length = static_cast<uint32_t>(strnlen(value->chars, value->length));
      }
      break;
    case QVTypeVarchar:
      value->chars = value->length == 0 ? "" : reinterpret_cast<const char*>(bytes);
      break;
    case QVTypeBit:
    case QVTypeVarbit:
      // Only pointed at, not copied, so the stored bytes must outlive the value. The same holds
      // for character values.
      value->bits = bytes;
      break;
    case QVTypeYearMonthInterval:
      value->ival = static_cast<int32_t>(load_be32(bytes));
      break;
    case QVTypeCircaDate:
      // The range is two short decimals in a row, the second starting right after the first.
      loadShortDecimal(&value->inlineCirca[0], bytes);
      loadShortDecimal(&value->inlineCirca[1], bytes + QVShortDecimalSize);
      value->circa = value->inlineCirca;
      break;
    default:  // CLOB and BLOB: read through the handle when needed
      break;
  }
}

// Without an evaluator the statement fails with a condition of its own
// rather than an empty value.
int evaluate(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  if (!gEvaluate) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "expression evaluation is not built yet");
    return QVERR_NOT_AVAILABLE;
  }
  return gEvaluate(context, node, result);
}

int32_t intervalLeadingPrecision(const QVExpr* value) { return qvexecTypeParam(value, 1); }
int32_t intervalStartField(const QVExpr* value) { return qvexecTypeParam(value, 2); }
int32_t intervalEndField(const QVExpr* value) { return qvexecTypeParam(value, 3); }

// Evaluates slot 2 of an interval-value node and checks that it is a
// character value; 0 with the text in operand, else the error added.
int intervalOperandText(QVExecuteContext* context, IL2Atom* node, QVExpr* operand) {
  // Clearing first makes sure that the checks below see only what the evaluation set.
  qvexecClearValue(operand);
  int status = evaluate(context, il2Slot(node, IL2IntervalSlotOperand), operand);
  if (status != 0) return status;
  qvexecLoadValue(operand);
  int32_t code = qvexecTypeCode(operand);
  // A null operand is an error here, not a null interval.
  if (operand->isNull || (code != QVTypeCharacter && code != QVTypeVarchar)) {
    qvsesSyntaxError(context, QVERR_INTERVAL_STRING);
    return QVERR_INTERVAL_STRING;
  }
  return 0;
}

// The readers take NUL-terminated texts.
struct OperandText {
  char small[128];
  char* text;
  explicit OperandText(const QVExpr& operand) {
    // Up to 127 characters plus the NUL fit the inner buffer; from 128 on the text goes to the
    // heap, and the destructor frees only that.
    text = operand.length < sizeof(small) ? small : new char[operand.length + 1];
    std::memcpy(text, operand.chars, operand.length);
    text[operand.length] = 0;
  }
  ~OperandText() {
    if (text != small) delete[] text;
  }
  // A copy would keep pointing at the other object's buffer, or free the same heap text twice.
  OperandText(const OperandText&) = delete;
  OperandText& operator=(const OperandText&) = delete;
};

// A null context gives dialect 0, and the null zone reads as UTC. The interval readers use
// neither.
QVExecTimeSettings timeSettings(const QVExecuteContext* context) {
  return QVExecTimeSettings{context ? context->dialect : 0, nullptr};
}

}  // namespace

void qvexecSetEvaluator(QVEvaluateFunction evaluate) { gEvaluate = evaluate; }

void qvexecClearValue(QVExpr* value) {
  // Zeroing also clears the pointers, so decimal and circa are then aimed at the value's own
  // storage again.
  std::memset(value, 0, sizeof(QVExpr));
  value->decimal = &value->inlineDecimal;
  value->circa = value->inlineCirca;
}

void qvexecSetType(QVExpr* value, const IL2Atom* typeNode) {
  // Cleared first, so that a shorter or missing type node leaves no words of an earlier type.
  std::memset(value->typeWords, 0, sizeof(value->typeWords));
  if (!typeNode) return;
  const uint32_t words = il2WordCount(typeNode);
  // The kind and the slots are one run of cells from word 1 on.
  const uint64_t* cells = il2SlotAddress(typeNode, 0);
  value->typeWords[0] = words;
  value->typeWords[1] = static_cast<uint32_t>(cells[0]);
  // Copies at most slots 1 to 5, and only those the node has: with 4 words these are slots 1 and
  // 2, landing in type words 2 and 3.
  for (uint32_t slot = 1; slot <= 5 && slot + 1 < words; slot++) value->typeWords[slot + 1] = cells[slot];
}

void qvexecLoadValue(QVExpr* value) {
  // A loaded value is left as it is. This matters for literals, whose stored pointer leads to
  // native fields that must not be decoded as stored bytes.
  if (value->isLoaded || value->isNull) return;
  int32_t code = qvexecTypeCode(value);
  int32_t actual = code == QVTypeAny ? value->anyActualType : code;
  // An unknown type, an ANY without an actual type, too few bytes, or a length without bytes make
  // the value null; no error is raised.
  if (actual < 0 || actual > QVTypeAny || actual == QVTypeAny ||
      (storedSize(actual) > 0 && (!value->stored || value->length < storedSize(actual))) ||
      (!value->stored && value->length > 0)) {
    value->isNull = 1;
    return;
  }
  loadAs(value, actual);
  value->isLoaded = 1;
}

// Encodes from the typed fields, so the value must be loaded or computed first. Returns the bytes
// written, or 0 for types without an image here, such as texts, bits and large objects.
size_t qvexecStoredImage(const QVExpr* value, uint8_t image[QVStoredImageMax]) {
  const int32_t code = qvexecTypeCode(value) == QVTypeAny ? value->anyActualType : qvexecTypeCode(value);
  const size_t size = storedSize(code);
  uint8_t decimal[QVDecImageSize];
  switch (code) {
    case QVTypePrimaryKey:
    case QVTypeInteger:
    case QVTypeYearMonthInterval:
      store_be32(image, static_cast<uint32_t>(value->ival));
      return size;
    case QVTypeSmallint:
      store_be16(image, static_cast<uint16_t>(value->sival));
      return size;
    case QVTypeTinyint:
      image[0] = value->tival;
      return size;
    case QVTypeBoolean:
      image[0] = value->truth;
      return size;
    case QVTypeLongint:
      store_be64(image, static_cast<uint64_t>(value->longValue));
      return size;
    case QVTypeCircaDate:
      // Each end of the range keeps only the leading part of its full decimal image, which
      // loadShortDecimal fills up with zeros again.
      for (int i = 0; i < 2; i++) {
        qvdecToBytes(&value->circa[i], decimal);
        std::memcpy(image + i * QVShortDecimalSize, decimal, QVShortDecimalSize);
      }
      return size;
    case QVTypeClob:
    case QVTypeBlob:
      return 0;
    default:
      // Size is 0 for texts and bits, which leave here without touching image.
      if (size == 0 || !value->decimal) return 0;
      qvdecToBytes(value->decimal, decimal);
      std::memcpy(image, decimal, size);
      return size;
  }
}

void* qvexecValueAddressForType(int32_t code, QVExpr* value) {
  if (code == QVTypeAny) {
    // ANY is unwrapped once; an ANY that names ANY again has no address.
    if (value->anyActualType == QVTypeAny) return nullptr;
    code = value->anyActualType;
  }
  switch (code) {
    case QVTypePrimaryKey:
      return &value->pkValue;
    case QVTypeBoolean:
      return &value->truth;
    case QVTypeInteger:
    case QVTypeYearMonthInterval:
      return &value->ival;
    case QVTypeSmallint:
      return &value->sival;
    case QVTypeTinyint:
      return &value->tival;
    case QVTypeLongint:
      return &value->longValue;
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeDouble:
    case QVTypeNumeric:
    case QVTypeDecimal:
    case QVTypeDate:
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
    case QVTypeDayTimeInterval:
      return value->decimal;
    case QVTypeCharacter:
    case QVTypeVarchar:
      return const_cast<char*>(value->chars);
    case QVTypeBit:
    case QVTypeVarbit:
      return const_cast<uint8_t*>(value->bits);
    case QVTypeClob:
    case QVTypeBlob:
      return const_cast<void*>(value->stored);
    case QVTypeCircaDate:
      return value->circa;
    default:
      return nullptr;
  }
}

// A null result can also mean a type without an address, so isNull remains the test for a null
// value.
void* qvexecValueData(QVExpr* value) {
  return value->isNull ? nullptr : qvexecValueAddressForType(qvexecTypeCode(value), value);
}

void qvexecCopyValue(QVExpr* to, const QVExpr* from) {
  // The copied pointers still lead into from or to where from pointed; the steps below redirect
  // those that need it.
  std::memcpy(to, from, sizeof(QVExpr));
  // A decimal, a CIRCA DATE range or a large-object handle held elsewhere
  // (in a row, a compiled node) is copied in: the copy outlives its source.
  if (from->decimal && from->decimal != &from->inlineDecimal) to->inlineDecimal = *from->decimal;
  to->decimal = &to->inlineDecimal;
  // A value whose stored form is its decimal must follow the decimal to its new place, so this
  // comes after decimal is set.
  if (from->stored && from->stored == from->decimal) to->stored = to->decimal;
  if (from->circa && from->circa != from->inlineCirca) std::memcpy(to->inlineCirca, from->circa, sizeof to->inlineCirca);
  if (from->circa) to->circa = to->inlineCirca;
  const int32_t code = qvexecTypeCode(from);
  // (Only a handle: a value whose bytes are the object's own is pointed at.)
  if ((code == QVTypeClob || code == QVTypeBlob) && from->stored && from->length == QVBlobRefSize) {
    // A handle already held inline came over with the whole record.
    if (from->stored != from->inlineHandle) std::memcpy(to->inlineHandle, from->stored, QVBlobRefSize);
    to->stored = to->inlineHandle;
    return;
  }
  // Integers and intervals keep their stored form in their own fields.
  const auto* fromBase = reinterpret_cast<const char*>(from);
  const auto* stored = static_cast<const char*>(from->stored);
  // A stored pointer into the source record becomes the same offset in the copy, so one to from's
  // ival now leads to to's ival. Pointers to outside bytes stay shared, as do chars and bits, and
  // those bytes must outlive the copy.
  if (stored >= fromBase && stored < fromBase + sizeof(QVExpr)) {
    to->stored = reinterpret_cast<const char*>(to) + (stored - fromBase);
  }
}

int qvexecExactLiteral(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  // The node keeps the NUMERIC value as a native record from slot 2 on.
  result->decimal = reinterpret_cast<QVDecimal*>(il2SlotAddress(node, IL2ExactLiteralSlotValue));
  // A value its integer type cannot hold is out of range, not zero (the
  // checker gives an integer type only to a value that fits it).
  int status = 0;
  switch (qvexecTypeCode(result)) {
    case QVTypeLongint:
      status = qvdecToInt64(result->decimal, &result->longValue);
      // The stored pointer leads to the number in machine order, unlike bytes from a row. Setting
      // isLoaded below keeps qvexecLoadValue from decoding it.
      result->stored = &result->longValue;
      result->length = 8;
      break;
    case QVTypeInteger:
      status = qvdecToInt(result->decimal, &result->ival);
      result->longValue = result->ival;
      result->stored = &result->ival;
      result->length = 4;
      break;
    case QVTypeSmallint:
      status = qvdecToShort(result->decimal, &result->sival);
      result->ival = result->sival;
      result->longValue = result->sival;
      result->stored = &result->sival;
      result->length = 2;
      break;
    case QVTypeTinyint: {
      int32_t n = 0;
      status = qvdecToInt(result->decimal, &n);
      // The range is symmetric, so -128 is refused along with everything past 127. A value of -5
      // passes and is kept as the byte 251.
      if (n < -127 || n > 127) status = QVDecOverflow;
      result->tival = static_cast<uint8_t>(n);
      result->ival = qvexecTinyintFromByte(result->tival);
      result->sival = static_cast<int16_t>(result->ival);
      result->longValue = result->ival;
      result->stored = &result->tival;
      result->length = 1;
      break;
    }
    default:
      result->stored = result->decimal;
      result->length = QVDecImageSize;
      break;
  }
  if (status != 0) {
    qvsesExceptionCondition(context, QVERR_LITERAL_RANGE);
    result->convStatus = QVERR_LITERAL_RANGE;
    result->isNull = 1;
    return QVERR_LITERAL_RANGE;
  }
  result->isLoaded = 1;
  result->isLiteral = 1;
  return 0;
}

int qvexecYearMonthIntervalFields(QVExecuteContext*, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  // Worked out in 64 bits so that the multiplication cannot overflow: 2 years and 3 months give
  // 27.
  int64_t months = int64_t{il2SlotInt(node, IL2IntervalSlotYears)} * 12 + il2SlotInt(node, IL2IntervalSlotMonths);
  result->ival = static_cast<int32_t>(months);
  result->stored = &result->ival;
  result->length = 4;
  result->isLoaded = 1;
  return 0;
}

int qvexecYearMonthIntervalValue(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr operand;
  int error = intervalOperandText(context, node, &operand);
  // Comes before the parsing, which takes its precision and fields from the result's type, and is
  // done on failure too, so a null result still has its type.
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (error == 0) {
    OperandText text(operand);
    QVExecTimeSettings settings = timeSettings(context);
    int32_t years = 0;
    int32_t months = 0;
    if (!qvexecParseYearMonthText(&settings, text.text, intervalLeadingPrecision(result), intervalStartField(result),
                                  intervalEndField(result), &years, &months)) {
      qvsesSyntaxError(context, QVERR_INTERVAL_TEXT);
      error = QVERR_INTERVAL_TEXT;
    } else {
      // Both parts carry the sign already: "-1-6" gives -12 - 6 = -18 months.
      result->ival = static_cast<int32_t>(int64_t{years} * 12 + months);
    }
  }
  if (error != 0) {
    // The error is left in the value as well as returned, and the value reads as null.
    result->convStatus = error;
    result->isNull = 1;
    return error;
  }
  result->stored = &result->ival;
  result->length = 4;
  result->isLoaded = 1;
  return 0;
}

int qvexecDayTimeIntervalFields(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  int status = evaluate(context, il2Slot(node, IL2IntervalSlotOperand), result);
  // Set after the evaluation, so the interval type replaces the type words the operand left in
  // result.
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  return status;
}

int qvexecDayTimeIntervalValue(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr operand;
  int error = intervalOperandText(context, node, &operand);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (error == 0) {
    OperandText text(operand);
    QVExecTimeSettings settings = timeSettings(context);
    // The reader writes inlineDecimal only when it accepts the whole text. Type parameter 4 is the
    // fraction precision.
    if (!qvexecParseDayTimeText(&settings, text.text, intervalLeadingPrecision(result), qvexecTypeParam(result, 4),
                                intervalStartField(result), intervalEndField(result), &result->inlineDecimal)) {
      qvsesSyntaxError(context, QVERR_INTERVAL_TEXT);
      error = QVERR_INTERVAL_TEXT;
    }
  }
  if (error != 0) {
    result->convStatus = error;
    result->isNull = 1;
    return error;
  }
  result->decimal = &result->inlineDecimal;
  result->isLoaded = 1;
  return 0;
}
