// The server's typed values: where a column's value is stored, and the
// comparison every index and key of the database goes through.
//
// Key comparisons must be a total order: a B-tree over an order in which
// (1,5) = (4,9) and (4,9) = (8,12) but (1,5) < (8,12) loses lookups and
// gives wrong uniqueness verdicts. So CIRCA DATE ranges compare by their
// start, then their end, and ANY TYPE values by their bytes (the actual
// type code first); the overlap rule of CIRCA DATE stays with the SQL
// comparison operators, which the evaluator owns.
#include <cstdio>
#include <cstring>

#include "KSByteOrder.h"
#include "QVCatalogueSchema.h"
#include "QVCollations.h"
#include "QVDecimal.h"
#include "QVLogText.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVSessionErrors.h"
#include "QVStorageTable.h"

int32_t qvsrvCatalogIndexId(int32_t tableId, int32_t n) { return qvcatCatalogIndexId(tableId, n); }

void qvsrvColumnStorageKind(const QVServer* server, uint32_t type, uint32_t width, uint32_t* varying,
                            uint32_t* storage) {
  *varying = 0;
  *storage = 0;
  switch (type) {
    case 9:
    case 11:
      if (width >= server->fixedWidthThreshold) *storage = 2;
      break;
    case 10:
    case 12:
      *varying = 1;
      if (width >= server->varyingWidthThreshold) *storage = 2;
      break;
    case 20:
    case 21:
      *varying = 1;
      *storage = 2;
      break;
    default:
      break;
  }
}

namespace {

// Branch-free: key comparisons of random keys mispredict a branchy form.
int32_t sign(int64_t a, int64_t b) { return int32_t(a > b) - int32_t(a < b); }

// A stored NUMERIC value of up to 20 bytes (dates and times keep 12).
QVDecimal decimalOf(const void* value, uint32_t length) {
  uint8_t image[QVDecImageSize] = {};
  memcpy(image, value, length < QVDecImageSize ? length : QVDecImageSize);
  QVDecimal decimal;
  qvdecFromBytes(&decimal, image);
  return decimal;
}

// Bytes over the shorter length; on a tie the shorter is the smaller.
__attribute__((noinline)) int32_t compareBytes(const void* left, uint32_t leftLength, const void* right, uint32_t rightLength) {
  const int c = memcmp(left, right, leftLength < rightLength ? leftLength : rightLength);
  if (c) return c < 0 ? -1 : 1;
  return sign(leftLength, rightLength);
}

// One 12-byte bound of a range: as NUMERIC values while both are valid
// (an invalid one compares equal to anything), else by their bytes, so that
// the order stays total.
int32_t compareBound(const uint8_t* left, const uint8_t* right) {
  const QVDecimal a = decimalOf(left, 12), b = decimalOf(right, 12);
  if (qvdecIsInvalid(&a) || qvdecIsInvalid(&b)) return compareBytes(left, 12, right, 12);
  return qvdecCompare(&a, &b);
}

// Ranges (from, to) by from, then to.
__attribute__((noinline)) int32_t compareCirca(const uint8_t* left, uint32_t leftLength, const uint8_t* right, uint32_t rightLength) {
  if (leftLength < 24 || rightLength < 24) return compareBytes(left, leftLength, right, rightLength);
  const int32_t from = compareBound(left, right);
  return from ? from : compareBound(left + 12, right + 12);
}

void traceStringCompare(int32_t result, const uint8_t* left, uint32_t leftLength, const uint8_t* right,
                        uint32_t rightLength) {
  // The values come from statements: a line end in one is written \n.
  const std::string leftText = qvsrvLogText(std::string_view(reinterpret_cast<const char*>(left), leftLength), false);
  const std::string rightText =
      qvsrvLogText(std::string_view(reinterpret_cast<const char*>(right), rightLength), false);
  qvprPrintf("qvcolmStringCompare, res=%d, ll=%u, rl=%u, s1=%s, s2=%s", result, leftLength, rightLength,
             leftText.c_str(), rightText.c_str());
}

// The paths that need a frame of their own are kept out of line, so that
// the integer paths of qvsrvCompareValues stay a leaf without one.
__attribute__((noinline)) int32_t compareStrings(uint32_t type, int32_t collation, const uint8_t* l,
                                                 uint32_t leftLength, const uint8_t* r, uint32_t rightLength) {
  const int32_t c = qvcolmStringCompare(type == 20 ? 0 : collation, reinterpret_cast<const char*>(l), leftLength,
                                        reinterpret_cast<const char*>(r), rightLength);
  const int32_t result = c < 0 ? -1 : c > 0 ? 1 : 0;
  if (qvsrvDebugLevel >= 10 && type != 20) traceStringCompare(result, l, leftLength, r, rightLength);
  return result;
}

__attribute__((noinline)) int32_t compareDecimals(const uint8_t* l, uint32_t leftLength, const uint8_t* r,
                                                  uint32_t rightLength) {
  const QVDecimal a = decimalOf(l, leftLength), b = decimalOf(r, rightLength);
  return qvdecCompare(&a, &b);
}

}  // namespace

int32_t qvsrvCompareValues(uint32_t type, int32_t collation, const void* left, uint32_t leftLength,
                           const void* right, uint32_t rightLength) {
  if (!left || !right) return !left && !right ? 0 : !left ? -1 : 1;
  auto l = static_cast<const uint8_t*>(left);
  auto r = static_cast<const uint8_t*>(right);
  // Keys and INT columns before the dispatch: most index comparisons are theirs.
  if ((type == 2 || type == 0) && leftLength >= 4 && rightLength >= 4)
    return sign(int32_t(load_be32(l)), int32_t(load_be32(r)));
  // A fixed-width value shorter than its type falls to the length rule
  // below rather than being read past its end.
  auto have = [&](uint32_t n) { return leftLength >= n && rightLength >= n; };
  switch (type) {
    case 0:
    case 2:
    case 18:
      if (!have(4)) break;
      return sign(int32_t(load_be32(l)), int32_t(load_be32(r)));
    case 1:
      if (!have(1)) break;
      return sign(l[0], r[0]);
    case 3:
      if (!have(2)) break;
      return sign(int16_t(load_be16(l)), int16_t(load_be16(r)));
    case 22:
      if (!have(1)) break;
      return sign(int8_t(l[0]), int8_t(r[0]));
    case 23:
      if (!have(8)) break;
      return sign(int64_t(load_be64(l)), int64_t(load_be64(r)));
    case 9:
    case 10:
    case 20:
      return compareStrings(type, collation, l, leftLength, r, rightLength);
    case 11:
    case 12:
      return compareBytes(l, leftLength, r, rightLength);
    case 24:
      return compareCirca(l, leftLength, r, rightLength);
    case 25:
      return compareBytes(l, leftLength, r, rightLength);
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 19:
      return compareDecimals(l, leftLength, r, rightLength);
    default:
      break;
  }
  // BLOB, unknown codes and short values: the shorter is the smaller, equal
  // lengths by their bytes.
  if (leftLength != rightLength) return sign(leftLength, rightLength);
  return compareBytes(l, leftLength, r, rightLength);
}

namespace {

void storageKindOf(const void* server, uint32_t type, uint32_t width, uint32_t* varying, uint32_t* storage) {
  qvsrvColumnStorageKind(static_cast<const QVServer*>(server), type, width, varying, storage);
}

int32_t rowPrivilegesOf(const void* server) {
  return static_cast<const QVServer*>(server)->options & QVSRV_OPTION_ROW_PRIVILEGES;
}

}  // namespace

void qvsrvInstallCatalogueServices() {
  static const QVCatalogueServer kServices = {storageKindOf, rowPrivilegesOf};
  qvcatSetServer(&kServices);
}
