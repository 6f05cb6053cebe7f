// The bytes of one value in a row batch (docs/formats/row-batch.md), by the
// value's data-type code; the client decodes by the column's type from the
// result metadata, so no value says its own type (except ANY TYPE).
//
// Forms, every number big-endian:
//   integer form of a 32-bit word w (unsigned): w <= 255: 01 w;
//     <= 0xFFFE: 02 and 2 bytes; <= 0xFFFFFF: 03 and 3 bytes; else 04 and
//     4 bytes (a negative value always takes 4 bytes; 0xFFFF takes 3).
//   length prefix of n: n <= 253: one byte; <= 0xFFFE: FE and 2 bytes;
//     else FF and 4 bytes.
//   number form of a decimal: zero is 01 00; else L = 2 + 2k, the exponent
//     byte, the sign byte, the k magnitude words most significant first.
//   time form: a zero number with nothing in the low 16 flag bits is 05 00;
//     else L = 6 + 2k, exponent, sign, k words; then always the four zone
//     bytes (zone written 1/0, displacement negative 1/0, displacement
//     seconds in 2 bytes), so the zone part is always the last four bytes.
//
// A null value is one byte 0; large objects always travel as handles (byte
// 24 and 24 hexadecimal digits) unless qvtinfPutLargeObject is given a
// threshold above their length.
//
// Values must be loaded (qvexecLoadValue). No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct QVBatchRows;
struct QVDecimal;
struct QVExecuteContext;
struct QVExpr;
struct QVTableInterface;

// Exception: a large object that cannot be read (also the server's answer
// to a handle that names none).
enum : int32_t { QVERR_NO_SUCH_LARGE_OBJECT = 51 };

void qvtinfPutInteger(QVBatchRows* batch, uint32_t word);
void qvtinfPutLengthPrefix(QVBatchRows* batch, uint32_t count);
void qvtinfPutNumber(QVBatchRows* batch, const QVDecimal* number);
void qvtinfPutTime(QVBatchRows* batch, const QVDecimal* number);
// The handle form when the object is at least threshold bytes long (or
// exactly 24); else the integer form of its length and its bytes, read in
// the context's transaction: an object that cannot be read raises 51 and
// goes as that many zero bytes. A value that holds no reference (its bytes
// are the object's own) goes inline.
void qvtinfPutLargeObject(QVExecuteContext* context, QVBatchRows* batch, const QVExpr* value, uint32_t threshold);
// One value by its data-type code; result rows send large objects as
// handles, so no context is needed.
void qvtinfPutValue(QVBatchRows* batch, const QVExpr* value);

// The reverse, for readers of batches inside the system (qvsql-run): one
// value of the type the record's type words name, read at *at and loaded
// into the record (character and bit values point into the bytes, a
// handle into the record). 0 when the bytes run short or hold no value of
// that type; *at is then left where the value began.
int qvtinfReadValue(const uint8_t** at, const uint8_t* end, QVExpr* value);
// A number form on its own (the count of a lone COUNT(*)).
int qvtinfReadNumber(const uint8_t** at, const uint8_t* end, QVDecimal* number);
// The rows of a batch that the interface filled, each in canonical text
// (QVRowText.h), appended to rows; 0 when the bytes do not hold the rows
// their header counts, in the interface's column types.
int qvtinfBatchRowTexts(QVTableInterface* tableInterface, const uint8_t* bytes, size_t size,
                        std::vector<std::string>* rows);
