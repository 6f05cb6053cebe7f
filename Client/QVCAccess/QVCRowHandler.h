/* The row handler: indexes the rows of the raw batches of one result and
 * decodes the row asked for into one value pointer per column (NULL for SQL
 * NULL). Batch layout: docs/formats/client-protocol.md.
 *
 * An ANY TYPE value decodes to a QVCAnyValue: its actual type and
 * parameters and the actual value, decoded as a column of that type.
 *
 * A batch is outside input. Its size is known to the library (every batch
 * that a fetch returns is remembered with its size until a handler takes
 * it); every length form, value length and the row count are checked
 * against the bytes left while the rows are indexed, and a batch that fails
 * a check is refused as a whole ("Damaged row batch: ..."; the text also
 * goes to the result's connection), so that decoding never reads past it.
 * A batch of unknown size is refused too.
 *
 * Ownership: the handler owns every batch it was given (also a refused one,
 * which it frees) and the values it decodes; the values array and the values
 * are valid until the next decode, character and bit values and inline
 * large-object bytes until qvcrhRelease. One thread uses a handler; the
 * batch sizes are kept under a mutex of their own. */
#ifndef QVC_ROW_HANDLER_H
#define QVC_ROW_HANDLER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QVArray;
struct QVCDatabaseConnection;
struct QVCMetaData;
struct QVCTimeZone;

typedef struct QVCRowHandler {
  int32_t rowCount;
  int32_t columnCount;
  int32_t outputCharacterSet;
  void** values;
  int32_t currentRow;
  const unsigned char** rowStarts;
  size_t rowCapacity; /* entries of rowStarts; doubles as batches come */
  unsigned char* rowBuffer;
  int32_t* codes;
  int32_t* sizes;
  int32_t* offsets;
  int32_t rawValues;
  int32_t numericAsText;
  struct QVArray* batches;
  struct QVCTimeZone* zone;
  int32_t zoneOffset;
  struct QVCDatabaseConnection* connection; /* not owned: where a refused batch's text goes */
  size_t* valueLengths;      /* bytes of each value of the current row */
} QVCRowHandler;

/* Records of raw values. */
typedef struct QVCTimeValue {
  double seconds;
  uint8_t sign;
  int32_t displacement;
} QVCTimeValue;
typedef struct QVCBitValue {
  int32_t length;
  const unsigned char* bytes;
} QVCBitValue;
/* An ANY TYPE value: its actual datatype code and parameters (the first
 * for FLOAT, BIT and BIT VARYING, first * 256 + second for intervals, else
 * -1), and the value exactly as a column of the actual type gives it (NULL
 * for an actual type without values). */
typedef struct QVCAnyValue {
  int32_t type;
  int32_t parameters;
  void* value;
} QVCAnyValue;
typedef struct QVCLargeObjectValue {
  uint8_t kind; /* 0: handle, 1: inline bytes */
  char handle[28];
  int32_t length;
  const unsigned char* bytes;
} QVCLargeObjectValue;

QVCRowHandler* qvcrhInitWith(void* batch, struct QVCMetaData* reply);
QVCRowHandler* qvcrhInitWithSkipFormatting(void* batch, struct QVCMetaData* reply, int skip);
QVCRowHandler* qvcrhInitWithOptions(void* batch, struct QVCMetaData* reply, int skip, int numericAsText,
                                    int timeZone);
int qvcrhAddBatch(QVCRowHandler* handler, void* batch);
int qvcrhRowCount(const QVCRowHandler* handler);
char* qvcrhConvertToOutputCharSet(int set, char* text);
void** qvcrhRowAtIndex(QVCRowHandler* handler, int index);
int qvcrhColumnCount(const QVCRowHandler* handler);
void** qvcrhFirstRow(QVCRowHandler* handler);
void** qvcrhNextRow(QVCRowHandler* handler);
void qvcrhRelease(QVCRowHandler* handler);

/* Not exported. */
/* Remembers the size of a batch the library hands out. */
void qvcrhRememberBatch(const void* batch, uint32_t size);
/* The bytes of the current row's value in a column (character, bit and
 * inline large-object values); 0 when it has none. */
int qvcrhBytesAtColumn(const QVCRowHandler* handler, int column, const unsigned char** bytes, size_t* length);
/* The text of the latest refused batch of this thread. */
const char* qvcrhLastError(void);

#ifdef __cplusplus
}
#endif

#endif
