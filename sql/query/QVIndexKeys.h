// Key parts: the bytes one key column of an index is compared with, made
// from an evaluated operand so that the index selects exactly the rows the
// comparison itself would hold TRUE for, or is not used at all.
//
// An index compares a stored column value with a key item through the
// database's compare function, under the column's type and collation (its
// row layout). The evaluator compares two values under the comparison's
// rules. A key part is made only where the two agree for every row:
//   - integer columns take integer operands that fit their width; a decimal
//     operand with a fraction turns the bound inclusive on the integer side
//     (x < 2.5 is x <= 2), and "=" such an operand selects no row;
//   - decimal columns (FLOAT to DECIMAL) take integer and decimal operands
//     as their decimal image; dates, times and day-time intervals take
//     operands of their own type; year-month intervals, BOOLEAN and bit
//     strings likewise;
//   - CHARACTER and VARCHAR columns take character operands compared under
//     the very collation the column is indexed under;
//   - an operand beyond the column's range meets no row, or every row that
//     is not NULL (made as "> NULL", which the index answers exactly);
//   - a NULL operand meets no row, except the bound of IS [NOT] NULL, where
//     the NULL part stands for itself (NULL keys sort first);
//   - anything else (other types, a collation of its own, CIRCA DATE, ANY,
//     large objects) is unusable: the comparison is evaluated row by row.
// Nothing here records an error or converts through the evaluator, so a
// key is never the reason a sound statement fails.
//
// LIKE: the fixed leading part of a pattern positions the walk and a
// matcher decides row by row (QVIndexLikeProbe).
//
// Plain functions over caller-owned records; nothing is locked.
#pragma once

#include <cstdint>

#include "QVDecimal.h"

struct QVExpr;
struct QVTLayoutColumn;

// Verdicts of a key part.
enum : int32_t {
  QVKeyExact = 0,     // the part and the (perhaps adjusted) code select exactly
  QVKeyNoRow = 1,     // no row can meet the comparison
  QVKeyUnusable = 2,  // the index cannot express it
};

// Comparison codes a key is walked with (the evaluator's numbering).
enum : int32_t {
  QVKeyLess = 0,
  QVKeyLessOrEqual = 1,
  QVKeyEqual = 2,
  QVKeyNotEqual = 3,
  QVKeyGreaterOrEqual = 4,
  QVKeyGreater = 5,
  QVKeyLike = 6,
};

// One key item with room for the images made here. value null: NULL.
struct QVIndexKeyPart {
  const void* value;
  uint32_t length;
  uint8_t room[QVDecImageSize];
};

// The part for "column code value" (value loaded; collation the
// comparison's collation id, -1 for none). code may come back adjusted: an
// integer bound made inclusive, or QVKeyGreater with a NULL part for "not
// NULL". nullTest: value is the bound of IS [NOT] NULL.
int32_t qvqoptKeyPart(const QVTLayoutColumn& column, int32_t collation, const QVExpr* value, bool nullTest,
                      int32_t* code, QVIndexKeyPart* part);

// The same for an integer operand given as a number (a join partner's
// value with a constant added).
int32_t qvqoptIntegerKeyPart(const QVTLayoutColumn& column, int64_t n, int32_t* code, QVIndexKeyPart* part);

// Whether an operand of that type (code) compared under that collation can
// make key parts for the column at all (the rules above, without a value).
bool qvqoptKeyTypeUsable(const QVTLayoutColumn& column, int32_t operandType, int32_t collation);

// Whether two collation ids order texts the same way (-1 and the
// catalogue's null id both mean collation 0).
bool qvqoptSameCollation(int32_t a, int32_t b);

// LIKE through an index. The walk starts at start (the fixed part, or a
// shorter piece of it where padding would sort a matching value before the
// fixed part itself); the matcher passes over values below the fixed part,
// stops at the first value above it and takes a value that the pattern
// matches under the collation. Valid while the pattern's bytes are.
struct QVIndexLikeProbe {
  int32_t collation;
  const char* pattern;
  const char* patternEnd;
  uint32_t fixedLength;  // bytes before the first "_" or "%"
  uint32_t startLength;  // bytes of the pattern the walk is positioned by
};

// False when the column's collation or the pattern does not allow it.
bool qvqoptLikeProbe(const QVTLayoutColumn& column, int32_t collation, const char* pattern, uint32_t length,
                     uint32_t fixedLength, QVIndexLikeProbe* probe);
// The table layer's prefix matcher: word1 is the probe; 0 take, 1 pass
// over, 2 stop.
int qvqoptLikeMatcher(int32_t collation, const uint8_t* first, const uint8_t* end, void* probe, void* unused,
                      int zero);
