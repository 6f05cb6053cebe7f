// Character strings: ||, SUBSTRING, POSITION, TRIM and the two lengths.
// Users count characters; a value's length counts bytes of UTF-8. New texts
// go into the statement's IL2 zone.
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVCommonAlloc.h"
#include "QVCharacters.h"
#include "QVEvalFunctions.h"
#include "QVEvalSupport.h"
#include "QVExecuteContext.h"

namespace {

// Evaluates the character string operators on UTF-8 values. The entry points evaluate their
// operands, take the result's type from the node and return NULL for a NULL operand. Character
// positions become byte offsets in charactersToBytes, which SUBSTRING, POSITION, TRIM and
// CHARACTER_LENGTH share. Concatenation builds a new text, while SUBSTRING and TRIM return a slice
// of their operand's bytes. SUBSTRING has its numbers checked by qvevalSubstringOperands before it
// cuts.
constexpr uint32_t kLongestText = 0x7FFFFFFE;

// Bytes of the first count characters of text (bounded by length).
uint32_t charactersToBytes(const char* text, uint32_t length, uint64_t count) {
  uint32_t at = 0;
  for (uint64_t i = 0; i < count && at < length; i++) {
    // The lead byte alone gives the step: "aé" is three bytes, and two characters advance by 1 and
    // then 2. characterCount ends only if this step is at least 1.
    const uint32_t n = static_cast<uint32_t>(qvevalUtf8Length(static_cast<uint8_t>(text[at])));
    // A sequence cut off at the end counts as one character and stops at length. Comparing with
    // the remaining bytes avoids an overflow of at + n.
    at = n > length - at ? length : at + n;
  }
  return at;
}

uint32_t characterCount(const char* text, uint32_t length) {
  uint32_t count = 0;
  for (uint32_t at = 0; at < length; count++) at += charactersToBytes(text + at, length - at, 1);
  return count;
}

// An integer operand of SUBSTRING; false (230 added, with the operand's
// type and number in the detail tuple) when it does not fit.
bool integerOperand(QVExecuteContext* context, const IL2Atom* node, const QVExpr* value, int32_t* out,
                    QVExpr* result) {
  int64_t n = 0;
  // The value must fit in 32 signed bits, because the start and length are passed on as int32_t.
  if (qvevalIntegerOf(value, &n) || n < INT32_MIN || n > INT32_MAX) {
    // The number is turned into text only when detailed errors are on and the value is a decimal;
    // otherwise the error carries no number.
    char* text = context->detailedErrors == 1 && value->decimal ? qvdecConvertToString(value->decimal) : nullptr;
    qvsesECConversionError(context, il2Slot(node, IL2SlotType), text, "SUBSTRING");
    QVCommonFree(text);
    result->isNull = 1;
    result->convStatus = QVERR_OUT_OF_RANGE;
    return false;
  }
  *out = static_cast<int32_t>(n);
  return true;
}

void setLength(QVExpr* result, int64_t n) {
  qvevalSetInteger(result, n);
}

// CHARACTER_LENGTH (characters) and OCTET_LENGTH (bytes).
void lengthOf(QVExecuteContext* context, IL2Atom* node, QVExpr* result, bool characters) {
  QVExpr value;
  qvevalOperand(context, il2Slot(node, IL2UnarySlotOperand), &value);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (value.isNull) {
    result->isNull = 1;
    return;
  }
  if (characters) {
    setLength(result, characterCount(value.chars, value.length));
    return;
  }
  // Bytes: of a bit string its bits rounded up, of a large object the
  // length word of its handle.
  const int32_t code = qvexecTypeCode(&value);
  if (code == QVTypeBit || code == QVTypeVarbit) {
    // Nine bits give (9 + 7) / 8 = 2 bytes. The sum is made in 64 bits so that a large bit count
    // cannot wrap.
    setLength(result, (int64_t{qvevalBitCount(&value)} + 7) / 8);
  } else if ((code == QVTypeClob || code == QVTypeBlob) && value.stored && value.length >= QVBlobRefSize) {
    // The length is the big-endian word at byte 8 of the handle, so the object itself is not read.
    setLength(result, load_be32(static_cast<const uint8_t*>(value.stored) + 8));
  } else {
    setLength(result, value.length);
  }
}

}  // namespace

bool qvevalSubstringOperands(QVExecuteContext* context, IL2Atom* node, QVExpr* operand, int32_t* start,
                             int32_t* length, bool* hasLength, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  // Set to NULL first, so that each false return leaves a NULL behind. After a true return it is
  // still NULL, and the caller has to clear it.
  result->isNull = 1;
  QVExpr s, l;
  qvevalOperand(context, il2Slot(node, IL2SubstringSlotOperand), operand);
  qvevalOperand(context, il2Slot(node, IL2SubstringSlotStart), &s);
  if (operand->isNull || s.isNull) return false;
  if (!integerOperand(context, il2Slot(node, IL2SubstringSlotStart), &s, start, result)) return false;
  IL2Atom* lengthNode = il2Slot(node, IL2SubstringSlotLength);
  *hasLength = lengthNode != nullptr;
  *length = 0;
  if (!lengthNode) return true;
  qvevalOperand(context, lengthNode, &l);
  if (l.isNull || !integerOperand(context, lengthNode, &l, length, result)) return false;
  if (*length < 0) {
    qvevalFail(context, result, QVERR_SUBSTRING_LENGTH);
    return false;
  }
  // Tests start + length > INT32_MAX without forming the sum: start 2147483647 with length 1
  // fails, 2147483646 with length 1 passes.
  if (*length > 0 && *start > INT32_MAX - *length) {
    qvevalFail(context, result, QVERR_OUT_OF_RANGE);
    return false;
  }
  return true;
}

void qvexecConcatenate(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr left, right;
  qvevalOperand(context, il2Slot(node, IL2OperatorSlotLeft), &left);
  qvevalOperand(context, il2Slot(node, IL2OperatorSlotRight), &right);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  // An exception already recorded in the context also makes the result NULL, even when both
  // operands have values.
  if (left.isNull || right.isNull || context->exceptionCount) {
    result->isNull = 1;
    return;
  }
  uint32_t n2 = right.length;
  // For VARCHAR, trailing spaces of the right operand may be dropped to fit. With room for 2
  // bytes, "ab" and three spaces shrink to "ab"; other types, or an excess that is not spaces,
  // fail with an error.
  if (n2 > kLongestText - left.length) {
    if (qvexecTypeCode(result) == QVTypeVarchar) {
      while (n2 > 0 && n2 > kLongestText - left.length && right.chars[n2 - 1] == ' ') n2--;
    }
    if (n2 > kLongestText - left.length) {
      qvevalFail(context, result,
                 qvexecTypeCode(result) == QVTypeVarchar ? QVERR_STRING_TRUNCATED : QVERR_CHARACTER_TOO_LONG);
      return;
    }
  }
  const uint32_t length = left.length + n2;
  // Adding one word after the division leaves room for the NUL: 16 bytes of text take three words,
  // 24 bytes.
  char* text = static_cast<char*>(il2AllocWords(context, length / 8 + 1));
  // An empty side is skipped because memcpy must not be given a null pointer, even for zero bytes.
  if (left.length) std::memcpy(text, left.chars, left.length);
  if (n2) std::memcpy(text + left.length, right.chars, n2);
  text[length] = 0;
  result->chars = text;
  result->stored = text;
  result->length = length;
}

void qvexecSubstring(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr string;
  int32_t s = 0, l = 0;
  bool hasLength = false;
  if (!qvevalSubstringOperands(context, node, &string, &s, &l, &hasLength, result)) return;
  // Positions compare as unsigned numbers: a negative start with a length
  // overflows its end, and without one it lies past the text.
  if (s < 0 && hasLength && l > 0) {
    qvevalFail(context, result, QVERR_OUT_OF_RANGE);
    return;
  }
  const uint32_t n = string.length;
  // Undoes the NULL left by qvevalSubstringOperands; from here on the worst result is an empty
  // text.
  result->isNull = 0;
  result->chars = "";
  result->stored = result->chars;
  result->length = 0;
  // This compares a character position with a byte length, so it is only a quick exit. For "éé", 4
  // bytes, start 4 passes, but skip then reaches the end and the rest is empty.
  if (s < 0 || static_cast<uint32_t>(s) > n) return;
  // A start of 0 counts from the first character.
  const uint32_t skip = charactersToBytes(string.chars, n, s > 1 ? static_cast<uint64_t>(s) - 1 : 0);
  const char* begin = string.chars + skip;
  uint32_t rest = n - skip;
  // The full length is applied even for start 0, so 'abc' from 0 for 2 gives 'ab'.
  if (hasLength) rest = charactersToBytes(begin, rest, static_cast<uint64_t>(l));
  // The slice shares the operand's bytes and need not end in a NUL, so readers must go by length.
  result->chars = begin;
  result->stored = begin;
  result->length = rest;
}

void qvexecPosition(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr sub, string;
  qvevalOperand(context, il2Slot(node, IL2PositionSlotSubstring), &sub);
  qvevalOperand(context, il2Slot(node, IL2PositionSlotString), &string);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (sub.isNull || string.isNull) {
    result->isNull = 1;
    return;
  }
  int64_t position = 0;
  // An empty substring is found at position 1, even in an empty string.
  if (sub.length == 0) {
    position = 1;
  } else {
    int64_t character = 1;
    // Stepping by whole characters keeps matches on character boundaries and makes the counter the
    // position: 'b' in 'éb' is found at byte 2, character 2. Bytes are compared without a
    // collation, and no match leaves 0.
    for (uint32_t at = 0; at + sub.length <= string.length; character++) {
      if (std::memcmp(string.chars + at, sub.chars, sub.length) == 0) {
        position = character;
        break;
      }
      at += charactersToBytes(string.chars + at, string.length - at, 1);
    }
  }
  setLength(result, position);
}

void qvexecTrim(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  const char* trim = " ";
  uint32_t trimLength = 1;
  QVExpr character, source;
  if (IL2Atom* characterNode = il2Slot(node, IL2TrimSlotCharacter)) {
    qvevalOperand(context, characterNode, &character);
    if (character.isNull) {
      result->isNull = 1;
      return;
    }
    const uint32_t first = charactersToBytes(character.chars, character.length, 1);
    // An operand that is not exactly one character adds an error, but evaluation goes on with its
    // first character, or with the space if it is empty.
    if (character.length == 0 || first != character.length) qvsesExceptionCondition(context, QVERR_TRIM_CHARACTER);
    if (character.length) trim = character.chars, trimLength = first;
  }
  qvevalOperand(context, il2Slot(node, IL2TrimSlotSource), &source);
  if (source.isNull) {
    result->isNull = 1;
    return;
  }
  const int32_t how = il2SlotInt(node, IL2TrimSlotSpecification);  // 0 LEADING, 1 TRAILING, 2 BOTH
  uint32_t begin = 0, end = source.length;
  if (how != 1)
    while (end - begin >= trimLength && std::memcmp(source.chars + begin, trim, trimLength) == 0) begin += trimLength;
  if (how != 0) {
    // Trailing characters compare under the source's collation.
    const char* cursor = trim;
    const uint32_t c = qvtxtUtf8Decode(&cursor, trim + trimLength);
    // The collation trim takes a 16-bit character, so one above U+FFFF is compared by its bytes
    // instead.
    if (c <= 0xFFFF) {
      QVExpr tail = source;
      // The tail starts after the trimmed front. For BOTH on "  a ", begin is 2, the tail "a "
      // shrinks to length 1 and end becomes 3, leaving "a".
      tail.chars = source.chars + begin;
      auto trimCharacter = static_cast<uint16_t>(c);
      qvexecTrimTrailingCharacters(qvexecCollationId(il2Slot(il2Slot(node, IL2SlotType), IL2TypeSlotScale)),
                                   &trimCharacter, &tail, end - begin);
      end = begin + tail.length;
    } else {
      while (end - begin >= trimLength && std::memcmp(source.chars + end - trimLength, trim, trimLength) == 0)
        end -= trimLength;
    }
  }
  result->chars = source.chars + begin;
  // As with SUBSTRING, the result points into the source's bytes and nothing is copied.
  result->stored = result->chars;
  result->length = end - begin;
}

void qvexecCharacterLength(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  lengthOf(context, node, result, true);
}

void qvexecOctetLength(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  lengthOf(context, node, result, false);
}
