/* Replies of a server as records: QVCMetaData (one parsed reply), with its
 * column records (QVCColumnMetaData) and their datatypes
 * (QVCDatatypeMetaData); the reply's fetch operations.
 *
 * Reply text: a five-character status, then "$"-separated fields key=value
 * (docs/formats/client-protocol.md). The parser never fails: a missing key
 * keeps its default, an unknown key is skipped, a malformed "meta=" ends the
 * column list where it stops making sense (every count and position is
 * checked against the text). Names and labels in "meta=" and "pk=" are
 * quoted texts with their quotes doubled; a "$" inside one does not end the
 * field.
 *
 * Ownership: a reply owns its field copies (every text accessor points into
 * them), its column records, its blob handle and, for the last reply of a
 * statement batch, the other replies of the batch. It points at its
 * connection without owning it. Records are blocks of the system
 * allocator; nothing is locked; every function accepts NULL. */
#ifndef QVC_META_DATA_H
#define QVC_META_DATA_H

#include <stdint.h>

#include "QVCBlobHandle.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QVArray;
struct QVCDatabaseConnection;

/* Datatype codes of columns, as "meta=" tuples and row batches carry them. */
enum {
  QVCTypePrimaryKey = 0,
  QVCTypeBoolean = 1,
  QVCTypeInteger = 2,
  QVCTypeSmallint = 3,
  QVCTypeFloat = 4,
  QVCTypeReal = 5,
  QVCTypeDouble = 6,
  QVCTypeNumeric = 7,
  QVCTypeDecimal = 8,
  QVCTypeCharacter = 9,
  QVCTypeVarchar = 10,
  QVCTypeBit = 11,
  QVCTypeBitVarying = 12,
  QVCTypeDate = 13,
  QVCTypeTime = 14,
  QVCTypeTimeTZ = 15,
  QVCTypeTimestamp = 16,
  QVCTypeTimestampTZ = 17,
  QVCTypeIntervalYearMonth = 18,
  QVCTypeIntervalDayTime = 19,
  QVCTypeClob = 20,
  QVCTypeBlob = 21,
  QVCTypeTinyint = 22,
  QVCTypeLongint = 23,
  QVCTypeCircaDate = 24,
  QVCTypeAny = 25
};

typedef struct QVCDatatypeMetaData {
  int32_t code;
  int32_t precision;
  int32_t radix;
  int32_t scale; /* a day-time interval: its fractional-seconds precision */
  int32_t length;
  const char* from; /* constant field names of an interval */
  const char* to;
  char qualifier[64];
} QVCDatatypeMetaData;

typedef struct QVCColumnMetaData {
  char* schemaName; /* the column's own copies ("_NA" when no base column) */
  char* tableName;
  char* columnName;
  char* labelName;
  int32_t nullable;
  QVCDatatypeMetaData* datatype; /* owned */
} QVCColumnMetaData;

typedef struct QVCMetaData {
  struct QVArray* fields;  /* the reply's fields, owned copies */
  struct QVArray* columns; /* QVCColumnMetaData, owned */
  const char* catalogName;
  const char* message;
  const char* executionTime;
  const char* fetchHandle;
  const char* statementHandle;
  const char* statementType;
  const char* errorClass;
  const char* errorMessageField; /* the whole "emsg=<n>" field */
  const char* clusterMessage;
  const char* plan;
  const char* timeZone;
  const char* version;
  const char* acid;
  QVCBlobHandle* blobHandle; /* owned */
  int32_t rowCount;
  int32_t rowIndex;
  int32_t columnCount;
  int32_t errorCount;
  int32_t batchSize;
  int32_t uniqueKey;
  int32_t transactionVersion;
  struct QVArray* batchResults; /* owned by the last reply of a batch */
  int32_t allRowsFetched;
  struct QVCDatabaseConnection* connection; /* not owned */
  /* Owned: the reply of a fetch the server refused; the status, error count
   * and message fields then point into it. */
  struct QVCMetaData* refusedFetch;
  char* catalogCopy;
  /* The status of a fetch that failed on the client's side (see
   * qvcmdFetch); errorClass then points here. */
  char failedFetchClass[6];
} QVCMetaData;

/* Takes over text (freed here); NULL text gives a record without status. */
QVCMetaData* qvcmdMetaDataFromResultString(struct QVCDatabaseConnection* connection, char* text);

const char* qvcmdCatalogName(const QVCMetaData* reply);
const char* qvcmdMessage(const QVCMetaData* reply);
const char* qvcmdExecutionTime(const QVCMetaData* reply);
const char* qvcmdFetchHandle(const QVCMetaData* reply);
const char* qvcmdTimeZone(const QVCMetaData* reply);
const char* qvcmdStatementHandle(const QVCMetaData* reply);
const char* qvcmdStatementType(const QVCMetaData* reply);
const char* qvcmdErrorClass(const QVCMetaData* reply);
QVCBlobHandle* qvcmdBlobHandle(const QVCMetaData* reply);
int qvcmdErrorsFound(const QVCMetaData* reply);
int qvcmdWarningsFound(const QVCMetaData* reply);
int qvcmdRowCount(const QVCMetaData* reply);
int qvcmdRowIndex(const QVCMetaData* reply);
int qvcmdColumnCount(const QVCMetaData* reply);
int qvcmdErrorCount(const QVCMetaData* reply);
const char* qvcmdPlanInfo(const QVCMetaData* reply);
int qvcmdBatchSize(const QVCMetaData* reply);
int qvcmdUniqueKey(const QVCMetaData* reply);
int qvcmdTransactionVersion(const QVCMetaData* reply);
const char* qvcmdVersion(const QVCMetaData* reply);
const char* qvcmdACID(const QVCMetaData* reply);
struct QVCDatabaseConnection* qvcmdDatabaseConnection(const QVCMetaData* reply);
QVCColumnMetaData* qvcmdColumnMetaDataAtIndex(const QVCMetaData* reply, int index);
QVCDatatypeMetaData* qvcmdDatatypeMetaDataAtIndex(const QVCMetaData* reply, int index);
QVCMetaData* qvcmdTakeFetchMetaDataFrom(QVCMetaData* reply, const QVCMetaData* fetchReply);
/* A new text (free()), "-- { ... }". */
char* qvcmdDescription(const QVCMetaData* reply);
int qvcmdHasMetaDataArray(const QVCMetaData* reply);
int qvcmdMetaDataArrayCount(const QVCMetaData* reply);
QVCMetaData* qvcmdMetaDataAtIndex(const QVCMetaData* reply, int index);
void qvcmdRelease(QVCMetaData* reply);
/* The next raw batch of the reply's result, or NULL when there is none.
 * Once the server said done=1 nothing more is asked. A fetch the server
 * refuses ends the rows and makes its errors the reply's own
 * (qvcmdErrorsFound, qvcmdErrorCount, qvcmdMessage; qvcdcErrorMetaData reads
 * them), so the end of the rows is told from a failure. So does a fetch
 * that fails on the client's side (no reply could be read, not the batch it
 * announced, or a reply announcing neither a batch nor done=1): the reply
 * then has status "00001", one error, and the connection's error text as
 * its message. */
void* qvcmdFetch(QVCMetaData* reply, int rows);
/* Cancels a result the server still holds; NULL without a request when
 * its rows were all fetched (the server has closed it). */
QVCMetaData* qvcmdCancelFetch(QVCMetaData* reply);
/* Not exported. */
int qvcmdAllRowsFetched(const QVCMetaData* reply);
const char* qvcmdMarkAsWarning(QVCMetaData* reply);
void qvcmdSetMetaDataArray(QVCMetaData* reply, struct QVArray* replies);
/* The pieces of a statement batch "~<n>~<reply 1>~...": "", "<n>", then
 * each reply; a "~" inside a quoted name or label of a reply's "meta=" or
 * "pk=" is the text's own. An array of texts it owns. */
struct QVArray* qvcmdSplitBatchReplies(const char* text);
const char* qvcmdClusterMessage(const QVCMetaData* reply);

/* One "meta=" tuple, from its "(" to its ")". NULL when it cannot be read. */
QVCColumnMetaData* qvccmdMetaDataWithComponents(const char* tuple);
const char* qvccmdSchemaName(const QVCColumnMetaData* column);
const char* qvccmdTableName(const QVCColumnMetaData* column);
const char* qvccmdColumnName(const QVCColumnMetaData* column);
const char* qvccmdLabelName(const QVCColumnMetaData* column);
int qvccmdIsNullable(const QVCColumnMetaData* column);
QVCDatatypeMetaData* qvccmdDatatype(const QVCColumnMetaData* column);
void qvccmdRelease(QVCColumnMetaData* column);

/* "<code>[,<p1>...]". */
QVCDatatypeMetaData* qvcdmdMetaDataWithComponents(const char* text);
int qvcdmdDatatypeCode(const QVCDatatypeMetaData* type);
const char* qvcdmdDatatypeString(const QVCDatatypeMetaData* type);
int qvcdmdLength(const QVCDatatypeMetaData* type);
const char* qvcdmdFrom(const QVCDatatypeMetaData* type);
const char* qvcdmdTo(const QVCDatatypeMetaData* type);
int qvcdmdPrecision(const QVCDatatypeMetaData* type);
int qvcdmdScale(const QVCDatatypeMetaData* type);
const char* qvcdmdIntervalFieldName(int field);
void qvcdmdRelease(QVCDatatypeMetaData* type);

#ifdef __cplusplus
}
#endif

#endif
