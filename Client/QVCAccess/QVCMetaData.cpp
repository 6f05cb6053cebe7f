#include "QVCMetaData.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QVArray.h"
#include "QVCommonAlloc.h"
#include "QVCDatabaseConnection.h"

namespace {

const char* const kTypeNames[] = {"PRIMARY_KEY",
                                  "BoolEAN",  // spelled so by every client that shows it
                                  "INTEGER",
                                  "SMALLINT",
                                  "FLOAT",
                                  "REAL",
                                  "DOUBLE PRECISION",
                                  "NUMERIC",
                                  "DECIMAL",
                                  "CHARACTER",
                                  "CHARACTER VARYING",
                                  "BIT",
                                  "BIT VARYING",
                                  "DATE",
                                  "TIME",
                                  "TIME WITH TIME ZONE",
                                  "TIMESTAMP",
                                  "TIMESTAMP WITH TIME ZONE",
                                  nullptr,
                                  nullptr,
                                  "CLOB",
                                  "BLOB",
                                  "TINYINT",
                                  "LONGINT",
                                  "CIRCA DATE",
                                  "ANY TYPE"};
const char* const kFieldNames[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};

int32_t number(const char* text) { return static_cast<int32_t>(strtol(text, nullptr, 10)); }

char* copyOf(const char* text, size_t length) {
  auto* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// Reads the comma-separated integers of a datatype part, at most max.
int readNumbers(const char* text, int32_t* out, int max) {
  int count = 0;
  const char* cursor = text;
  while (count < max && *cursor) {
    char* end;
    long value = strtol(cursor, &end, 10);
    if (end == cursor) break;
    out[count++] = static_cast<int32_t>(value);
    cursor = end;
    while (*cursor == ' ') cursor++;
    if (*cursor != ',') break;
    cursor++;
  }
  return count;
}

// The quoted text at p (p[0] is its opening quote) up to end, a quote in
// it doubled: its text, with *after set past its closing quote. NULL when
// it does not close before end.
char* quotedText(const char* p, const char* end, const char** after) {
  std::string text;
  for (const char* q = p + 1; q < end; q++) {
    if (*q != '"') {
      text.push_back(*q);
    } else if (q + 1 < end && q[1] == '"') {
      text.push_back('"');
      q++;
    } else {
      *after = q + 1;
      return copyOf(text.data(), text.size());
    }
  }
  return nullptr;
}

// One component of a tuple at *cursor: a quoted text, or (when allowed) an
// unquoted one beginning with "_" up to the next ",". Leaves *cursor after
// it; NULL when the text holds neither.
char* component(const char** cursor, const char* end, bool unquotedAllowed) {
  const char* p = *cursor;
  if (p < end && *p == '"') return quotedText(p, end, cursor);
  if (!unquotedAllowed || p >= end || *p != '_') return nullptr;
  const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
  if (!comma) return nullptr;
  *cursor = comma;
  return copyOf(p, static_cast<size_t>(comma - p));
}

bool expectComma(const char** cursor, const char* end) {
  if (*cursor >= end || **cursor != ',') return false;
  (*cursor)++;
  return true;
}

// The ")" that closes the tuple at start: names and labels are quoted
// texts, so one may hold a parenthesis ("COUNT(*)", "x)y"); a doubled quote
// inside one turns quoting off and on again.
const char* tupleEnd(const char* start) {
  bool quoted = false;
  for (const char* p = start; *p; p++) {
    if (*p == '"') quoted = !quoted;
    if (*p == ')' && !quoted) return p;
  }
  return nullptr;
}

// "meta=(<n>,\"<catalog>\",<tuple>,...)" into the reply's columns.
void parseMeta(QVCMetaData* reply, const char* text) {
  const char* end = text + strlen(text);
  if (*text != '(') return;
  char* after;
  long announced = strtol(text + 1, &after, 10);
  if (after == text + 1 || announced < 0 || *after != ',' || after[1] != '"') return;
  const char* cursor = nullptr;
  reply->catalogCopy = quotedText(after + 1, end, &cursor);
  if (!reply->catalogCopy) return;
  reply->catalogName = reply->catalogCopy;
  for (long i = 0; i < announced; i++) {
    if (cursor >= end || *cursor != ',' || cursor + 1 >= end || cursor[1] != '(') break;
    const char* start = cursor + 1;
    const char* stop = tupleEnd(start);
    if (!stop) break;
    std::string tuple(start, static_cast<size_t>(stop - start + 1));
    QVCColumnMetaData* column = qvccmdMetaDataWithComponents(tuple.c_str());
    if (!column) break;
    qvaAddObject(reply->columns, column);
    cursor = stop + 1;
  }
  reply->columnCount = qvaCount(reply->columns);
}

// The end of the field at start: its first separator or its end. In
// "meta=" and "pk=" names and labels are quoted texts (a quote in one
// doubled) that may hold any separator: one inside a quoted text is the
// text's own; so is a "msg=" that is one quoted text (WRITE BACKUP's path,
// msg="<path>"). So is one inside a quoted string of a property list (whose
// strings escape a quote with a backslash): an EXTRACT's message (extract:
// the reply has "stmt=EXTRACT"), a query's "plan=", a "tinfo=". A quote
// left open (damage, or a server that did not double quotes) ends the
// field at its first separator, as if nothing were quoted; that scan read
// to the end of the text, so every later field is split so too (*open):
// a damaged text costs one pass, not one per field.
// (The first separator is looked for by hand: strcspn may read the whole
// rest of the text first, as sanitizers do, and the reply once per field.)
const char* fieldEnd(const char* start, const char* separators, bool extract, bool* open) {
  const char* plain = start;
  while (*plain && !strchr(separators, *plain)) plain++;
  const bool propertyList = (extract && strncmp(start, "msg=", 4) == 0) || strncmp(start, "plan=", 5) == 0 ||
                            strncmp(start, "tinfo=", 6) == 0;
  const bool skipsQuotes = propertyList || strncmp(start, "meta=", 5) == 0 || strncmp(start, "pk=", 3) == 0 ||
                           strncmp(start, "msg=\"", 5) == 0;
  if (*open || !skipsQuotes) return plain;
  bool quoted = false;
  const char* p = start;
  for (; *p; p++) {
    if (*p == '"')
      quoted = !quoted;
    else if (propertyList && quoted && *p == '\\' && p[1])
      p++;
    else if (!quoted && strchr(separators, *p))
      return p;
  }
  *open = quoted;
  return quoted ? plain : p;
}

// The pieces of text that end at a piece separator; a piece's fields end at
// any of separators (fieldEnd). "" gives no piece.
QVArray* splitPieces(const char* text, const char* separators, char pieceSeparator) {
  QVArray* pieces = qvaAllocInit(0);
  qvaSetReleaseObjects(pieces, 1);
  if (!*text) return pieces;
  bool extract = false;  // the reply read so far is an EXTRACT's
  bool open = false;     // a quote was left open: no field is quoted
  for (const char* start = text;;) {
    const char* end = start;
    for (const char* field = start;; field = end + 1) {
      end = fieldEnd(field, separators, extract, &open);
      if (end - field == 12 && strncmp(field, "stmt=EXTRACT", 12) == 0) extract = true;
      if (!*end || *end == pieceSeparator) break;
    }
    if (*end == '~') extract = false;  // the next reply of a batch
    const size_t length = static_cast<size_t>(end - start);
    auto* piece = static_cast<char*>(QVCommonMalloc(length + 1, "QVCReplyPiece"));
    if (!piece) break;
    memcpy(piece, start, length);
    piece[length] = 0;
    qvaAddObject(pieces, piece);
    if (!*end) break;
    start = end + 1;
  }
  return pieces;
}

struct Key {
  const char* name;
  void (*apply)(QVCMetaData*, const char* field, const char* value);
};

const Key kKeys[] = {
    {"rows=", [](QVCMetaData* r, const char*, const char* v) { r->rowCount = number(v); }},
    {"msg=", [](QVCMetaData* r, const char*, const char* v) { r->message = v; }},
    {"time=", [](QVCMetaData* r, const char*, const char* v) { r->executionTime = v; }},
    {"fhandle=", [](QVCMetaData* r, const char*, const char* v) { r->fetchHandle = v; }},
    {"tz=", [](QVCMetaData* r, const char*, const char* v) { r->timeZone = v; }},
    {"shandle=", [](QVCMetaData* r, const char*, const char* v) { r->statementHandle = v; }},
    {"stmt=", [](QVCMetaData* r, const char*, const char* v) { r->statementType = v; }},
    {"errors=", [](QVCMetaData* r, const char*, const char* v) { r->errorCount = number(v); }},
    {"bsize=", [](QVCMetaData* r, const char*, const char* v) { r->batchSize = number(v); }},
    {"meta=", [](QVCMetaData* r, const char*, const char* v) { parseMeta(r, v); }},
    {"ukey=", [](QVCMetaData* r, const char*, const char* v) { r->uniqueKey = number(v); }},
    {"rindex=", [](QVCMetaData* r, const char*, const char* v) { r->rowIndex = number(v); }},
    {"tversion=", [](QVCMetaData* r, const char*, const char* v) { r->transactionVersion = number(v); }},
    {"bhandle=",
     [](QVCMetaData* r, const char*, const char* v) {
       if (strlen(v) != 24) return;
       char text[QVC_BLOB_HANDLE_LENGTH + 1];
       snprintf(text, sizeof text, "@'%s'", v);
       qvcbhRelease(r->blobHandle);
       r->blobHandle = qvcbhInitWithHandle(text);
     }},
    {"emsg=",
     [](QVCMetaData* r, const char* f, const char*) {
       r->errorMessageField = f;
       r->errorCount = 1;
     }},
    {"cmsg=", [](QVCMetaData* r, const char*, const char* v) { r->clusterMessage = v; }},
    {"plan=", [](QVCMetaData* r, const char*, const char* v) { r->plan = v; }},
    {"done=", [](QVCMetaData* r, const char*, const char* v) { r->allRowsFetched = number(v) != 0; }},
    {"tinfo=", [](QVCMetaData* r, const char*, const char* v) { r->message = v; }},
    {"ACID=", [](QVCMetaData* r, const char*, const char* v) { r->acid = v; }},
    {"version=", [](QVCMetaData* r, const char*, const char* v) { r->version = v; }},
};

// The connection's text for a reply that cannot be read.
constexpr const char* kReadFailed = "Read message failed";

// Whether a fetch reply announces a batch to follow it.
bool announcesBatch(const QVCMetaData* fetchReply) {
  return qvcmdBatchSize(fetchReply) > 0 && qvcmdRowCount(fetchReply) > 0;
}

char statusDigit(const QVCMetaData* reply) {
  if (!reply || !reply->errorClass || strlen(reply->errorClass) < 5) return 0;
  return reply->errorClass[4];
}

// Whether the reply has a field that is exactly name (a bare flag such as
// "$rollback").
bool hasField(const QVCMetaData* reply, const char* name) {
  for (int32_t i = 1; i < qvaCount(reply->fields); i++)
    if (strcmp(static_cast<const char*>(qvaObjectAtIndex(reply->fields, i)), name) == 0) return true;
  return false;
}

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char piece[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof piece) {
    out.append(piece, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  out.append(big.data(), static_cast<size_t>(n));
}

}  // namespace

extern "C" {

QVArray* qvcmdSplitBatchReplies(const char* text) { return text ? splitPieces(text, "$~", '~') : nullptr; }

QVCMetaData* qvcmdMetaDataFromResultString(QVCDatabaseConnection* connection, char* text) {
  auto* reply = static_cast<QVCMetaData*>(calloc(1, sizeof(QVCMetaData)));
  if (!reply) {
    free(text);
    return nullptr;
  }
  reply->rowIndex = -1;
  reply->uniqueKey = 0x7FFFFFFF;
  reply->transactionVersion = 0x7FFFFFFF;
  reply->connection = connection;
  reply->columns = qvaAllocInit(0);
  if (!text) return reply;
  reply->fields = splitPieces(text, "$", '$');
  free(text);
  int32_t count = qvaCount(reply->fields);
  if (count > 0) reply->errorClass = static_cast<const char*>(qvaObjectAtIndex(reply->fields, 0));
  for (int32_t i = 1; i < count; i++) {
    const char* field = static_cast<const char*>(qvaObjectAtIndex(reply->fields, i));
    for (const Key& key : kKeys) {
      size_t length = strlen(key.name);
      if (strncmp(field, key.name, length) == 0) {
        key.apply(reply, field, field + length);
        break;
      }
    }
  }
  return reply;
}

const char* qvcmdCatalogName(const QVCMetaData* r) { return r ? r->catalogName : nullptr; }
const char* qvcmdMessage(const QVCMetaData* r) {
  if (!r) return nullptr;
  return r->errorMessageField ? r->errorMessageField : r->message;
}
const char* qvcmdExecutionTime(const QVCMetaData* r) { return r ? r->executionTime : nullptr; }
const char* qvcmdFetchHandle(const QVCMetaData* r) { return r ? r->fetchHandle : nullptr; }
const char* qvcmdTimeZone(const QVCMetaData* r) { return r ? r->timeZone : nullptr; }
const char* qvcmdStatementHandle(const QVCMetaData* r) { return r ? r->statementHandle : nullptr; }
const char* qvcmdStatementType(const QVCMetaData* r) { return r ? r->statementType : nullptr; }
const char* qvcmdErrorClass(const QVCMetaData* r) { return r ? r->errorClass : nullptr; }
QVCBlobHandle* qvcmdBlobHandle(const QVCMetaData* r) { return r ? r->blobHandle : nullptr; }
int qvcmdErrorsFound(const QVCMetaData* r) {
  char d = statusDigit(r);
  return d == '1' || d == '2' || d == '5';
}
int qvcmdWarningsFound(const QVCMetaData* r) {
  char d = statusDigit(r);
  return d == '3' || d == '4';
}
int qvcmdRowCount(const QVCMetaData* r) { return r ? r->rowCount : 0; }
int qvcmdRowIndex(const QVCMetaData* r) { return r ? r->rowIndex : -1; }
int qvcmdColumnCount(const QVCMetaData* r) { return r ? qvaCount(r->columns) : 0; }
int qvcmdErrorCount(const QVCMetaData* r) { return r ? r->errorCount : 0; }
const char* qvcmdPlanInfo(const QVCMetaData* r) { return r ? r->plan : nullptr; }
int qvcmdBatchSize(const QVCMetaData* r) { return r ? r->batchSize : 0; }
int qvcmdUniqueKey(const QVCMetaData* r) { return r ? r->uniqueKey : 0; }
int qvcmdTransactionVersion(const QVCMetaData* r) { return r ? r->transactionVersion : -1; }
const char* qvcmdVersion(const QVCMetaData* r) { return r ? r->version : nullptr; }
const char* qvcmdACID(const QVCMetaData* r) { return r ? r->acid : nullptr; }
const char* qvcmdClusterMessage(const QVCMetaData* r) { return r ? r->clusterMessage : nullptr; }
QVCDatabaseConnection* qvcmdDatabaseConnection(const QVCMetaData* r) { return r ? r->connection : nullptr; }
int qvcmdAllRowsFetched(const QVCMetaData* r) { return r ? r->allRowsFetched : 1; }

QVCColumnMetaData* qvcmdColumnMetaDataAtIndex(const QVCMetaData* r, int index) {
  return r ? static_cast<QVCColumnMetaData*>(qvaObjectAtIndex(r->columns, index)) : nullptr;
}

QVCDatatypeMetaData* qvcmdDatatypeMetaDataAtIndex(const QVCMetaData* r, int index) {
  return qvccmdDatatype(qvcmdColumnMetaDataAtIndex(r, index));
}

QVCMetaData* qvcmdTakeFetchMetaDataFrom(QVCMetaData* r, const QVCMetaData* fetch) {
  if (!r || !fetch) return r;
  r->rowCount = fetch->rowCount;
  r->batchSize = fetch->batchSize;
  r->allRowsFetched = fetch->allRowsFetched;
  return r;
}

const char* qvcmdMarkAsWarning(QVCMetaData* r) {
  if (!r || !r->errorClass || strlen(r->errorClass) < 5) return nullptr;
  const_cast<char*>(r->errorClass)[4] = '3';
  return r->errorClass;
}

void qvcmdSetMetaDataArray(QVCMetaData* r, QVArray* replies) {
  if (r) r->batchResults = replies;
}

int qvcmdHasMetaDataArray(const QVCMetaData* r) { return r && r->batchResults ? 1 : 0; }
int qvcmdMetaDataArrayCount(const QVCMetaData* r) { return r ? qvaCount(r->batchResults) : 0; }
QVCMetaData* qvcmdMetaDataAtIndex(const QVCMetaData* r, int index) {
  return r ? static_cast<QVCMetaData*>(qvaObjectAtIndex(r->batchResults, index)) : nullptr;
}

char* qvcmdDescription(const QVCMetaData* r) {
  if (!r) return nullptr;
  std::string out = "-- { ";
  if (r->errorClass && strcmp(r->errorClass, "00000") != 0) appendf(out, "\"Error class info\" = \"%s\"; ", r->errorClass);
  if (r->errorCount != 0) {
    appendf(out, "\"Error count\" = %d; ", r->errorCount);
  } else if (r->rowCount > 0) {
    appendf(out, "\"Row count\" = %d; ", r->rowCount);
  }
  if (const char* m = qvcmdMessage(r)) appendf(out, "Message = \"%s\"; ", m);
  if (r->executionTime) appendf(out, "\"Execution time\" = %s; ", r->executionTime);
  if (r->fetchHandle) appendf(out, "\"Fetch handle\" = %s; ", r->fetchHandle);
  if (r->timeZone) appendf(out, "\"Time Zone\" = %s; ", r->timeZone);
  if (r->blobHandle) appendf(out, "\"Blob handle\" = %s; ", r->blobHandle);
  if (r->statementHandle) appendf(out, "\"Statement handle\" = %s; ", r->statementHandle);
  if (r->statementType) appendf(out, "\"Statement type\" = %s; ", r->statementType);
  if (r->batchSize != 0) appendf(out, "\"Batch size\" = %d; ", r->batchSize);
  if (r->uniqueKey != 0x7FFFFFFF) appendf(out, "\"Unique key\" = %d; ", r->uniqueKey);
  if (r->transactionVersion != 0x7FFFFFFF) appendf(out, "\"Transaction version\" = %d; ", r->transactionVersion);
  out += "}";
  return copyOf(out.data(), out.size());
}

void qvcmdRelease(QVCMetaData* r) {
  if (!r) return;
  for (int32_t i = 0; i < qvaCount(r->columns); i++)
    qvccmdRelease(static_cast<QVCColumnMetaData*>(qvaObjectAtIndex(r->columns, i)));
  qvaRelease(r->columns);
  for (int32_t i = 0; i < qvaCount(r->batchResults); i++) {
    auto* other = static_cast<QVCMetaData*>(qvaObjectAtIndex(r->batchResults, i));
    if (other != r) {
      other->batchResults = nullptr;
      qvcmdRelease(other);
    }
  }
  qvaRelease(r->batchResults);
  qvaRelease(r->fields);
  qvcbhRelease(r->blobHandle);
  qvcmdRelease(r->refusedFetch);
  free(r->catalogCopy);
  free(r);
}

void* qvcmdFetch(QVCMetaData* r, int rows) {
  if (!r || !r->fetchHandle || r->allRowsFetched || r->refusedFetch || rows == 0) return nullptr;
  QVCMetaData* fetchReply = nullptr;
  void* batch = qvcdcFetchWithMetaData(r->connection, rows, &fetchReply, r->fetchHandle);
  if (fetchReply && qvcmdErrorsFound(fetchReply)) {
    // A refused fetch is the result's failure: its errors become the
    // result's, so that the caller who sees no more rows can tell them from
    // the end of the rows. After a rollback ("$rollback") the server has
    // closed every fetch, and a refused handle ("00005") is none: neither
    // is cancelled.
    qvcmdRelease(r->refusedFetch);
    r->refusedFetch = fetchReply;
    r->errorClass = fetchReply->errorClass;
    r->errorCount = fetchReply->errorCount;
    r->errorMessageField = fetchReply->errorMessageField;
    r->message = fetchReply->message;
    r->allRowsFetched = hasField(fetchReply, "rollback") || statusDigit(fetchReply) == '5';
  } else if (fetchReply && (batch || (!announcesBatch(fetchReply) && fetchReply->allRowsFetched))) {
    qvcmdTakeFetchMetaDataFrom(r, fetchReply);
    qvcmdRelease(fetchReply);
  } else {
    // No fetch reply, not the batch it announced, or neither a batch nor
    // the end of the rows (the server always sends one of them: the reply
    // was damaged): the result cannot be read further, and its rows end in
    // a failure, not at their end.
    if (fetchReply && r->connection) r->connection->lastError = kReadFailed;
    qvcmdRelease(fetchReply);
    r->allRowsFetched = 1;
    snprintf(r->failedFetchClass, sizeof r->failedFetchClass, "00001");
    r->errorClass = r->failedFetchClass;
    r->errorCount = 1;
    r->errorMessageField = nullptr;
    r->message = qvcdcErrorMessage(r->connection);
  }
  return batch;
}

QVCMetaData* qvcmdCancelFetch(QVCMetaData* r) {
  if (!r || !r->fetchHandle || r->allRowsFetched) return nullptr;
  QVCMetaData* result = qvcdcCancelFetch(r->connection, r->fetchHandle);
  r->allRowsFetched = 1;
  return result;
}

QVCColumnMetaData* qvccmdMetaDataWithComponents(const char* tuple) {
  if (!tuple || tuple[0] != '(') return nullptr;
  const char* end = tuple + strlen(tuple);
  if (end[-1] == ')') end--;
  const char* cursor = tuple + 1;
  auto* column = static_cast<QVCColumnMetaData*>(calloc(1, sizeof(QVCColumnMetaData)));
  if (!column) return nullptr;
  bool ok = (column->schemaName = component(&cursor, end, true)) && expectComma(&cursor, end) &&
            (column->tableName = component(&cursor, end, true)) && expectComma(&cursor, end) &&
            (column->columnName = component(&cursor, end, true)) && expectComma(&cursor, end) &&
            (column->labelName = component(&cursor, end, false)) && expectComma(&cursor, end);
  if (ok) {
    column->nullable = strtol(cursor, nullptr, 10) == 1;
    const char* comma = static_cast<const char*>(memchr(cursor, ',', static_cast<size_t>(end - cursor)));
    ok = comma != nullptr;
    if (ok) {
      std::string type(comma + 1, static_cast<size_t>(end - comma - 1));
      column->datatype = qvcdmdMetaDataWithComponents(type.c_str());
      ok = column->datatype != nullptr;
    }
  }
  if (!ok) {
    qvccmdRelease(column);
    return nullptr;
  }
  return column;
}

const char* qvccmdSchemaName(const QVCColumnMetaData* c) { return c ? c->schemaName : nullptr; }
const char* qvccmdTableName(const QVCColumnMetaData* c) { return c ? c->tableName : nullptr; }
const char* qvccmdColumnName(const QVCColumnMetaData* c) { return c ? c->columnName : nullptr; }
const char* qvccmdLabelName(const QVCColumnMetaData* c) { return c ? c->labelName : nullptr; }
int qvccmdIsNullable(const QVCColumnMetaData* c) { return c ? c->nullable : 0; }
QVCDatatypeMetaData* qvccmdDatatype(const QVCColumnMetaData* c) { return c ? c->datatype : nullptr; }

void qvccmdRelease(QVCColumnMetaData* c) {
  if (!c) return;
  free(c->schemaName);
  free(c->tableName);
  free(c->columnName);
  free(c->labelName);
  qvcdmdRelease(c->datatype);
  free(c);
}

QVCDatatypeMetaData* qvcdmdMetaDataWithComponents(const char* text) {
  if (!text) return nullptr;
  int32_t n[6] = {0, 0, 0, 0, 0, 0};
  int count = readNumbers(text, n, 6);
  if (count == 0) return nullptr;
  auto* type = static_cast<QVCDatatypeMetaData*>(calloc(1, sizeof(QVCDatatypeMetaData)));
  if (!type) return nullptr;
  type->code = n[0];
  switch (n[0]) {
    case QVCTypeInteger:
    case QVCTypeSmallint:
    case QVCTypeTinyint:
    case QVCTypeLongint:
      type->precision = n[1];
      type->radix = n[2];
      break;
    case QVCTypeFloat:
    case QVCTypeReal:
    case QVCTypeDouble:
    case QVCTypeTime:
    case QVCTypeTimeTZ:
    case QVCTypeTimestamp:
    case QVCTypeTimestampTZ:
      type->precision = n[1];
      break;
    case QVCTypeNumeric:
    case QVCTypeDecimal:
      type->precision = n[1];
      type->radix = n[2];
      type->scale = n[3];
      break;
    case QVCTypeCharacter:
    case QVCTypeVarchar:
    case QVCTypeBit:
    case QVCTypeBitVarying:
      type->length = n[1];
      break;
    case QVCTypeIntervalYearMonth:
    case QVCTypeIntervalDayTime: {
      type->precision = n[1];
      type->from = qvcdmdIntervalFieldName(n[2]);
      type->to = qvcdmdIntervalFieldName(n[3]);
      bool toSecond = n[3] == 5;
      if (n[0] == QVCTypeIntervalDayTime) type->scale = n[4];
      if (n[2] != n[3]) {
        snprintf(type->qualifier, sizeof type->qualifier, "INTERVAL %s(%d) TO %s", type->from, n[1], type->to);
        if (toSecond) {
          size_t used = strlen(type->qualifier);
          snprintf(type->qualifier + used, sizeof type->qualifier - used, "(%d)", type->scale);
        }
      } else if (toSecond) {
        snprintf(type->qualifier, sizeof type->qualifier, "INTERVAL %s(%d,%d)", type->from, n[1], type->scale);
      } else {
        snprintf(type->qualifier, sizeof type->qualifier, "INTERVAL %s(%d)", type->from, n[1]);
      }
      break;
    }
    default:
      break;
  }
  return type;
}

int qvcdmdDatatypeCode(const QVCDatatypeMetaData* t) { return t ? t->code : 0; }
const char* qvcdmdDatatypeString(const QVCDatatypeMetaData* t) {
  if (!t) return nullptr;
  if (t->code == QVCTypeIntervalYearMonth || t->code == QVCTypeIntervalDayTime) return t->qualifier;
  if (t->code < 0 || t->code > QVCTypeAny) return "Huhm?";
  return kTypeNames[t->code];
}
int qvcdmdLength(const QVCDatatypeMetaData* t) { return t ? t->length : 0; }
const char* qvcdmdFrom(const QVCDatatypeMetaData* t) { return t ? t->from : nullptr; }
const char* qvcdmdTo(const QVCDatatypeMetaData* t) { return t ? t->to : nullptr; }
int qvcdmdPrecision(const QVCDatatypeMetaData* t) { return t ? t->precision : 0; }
int qvcdmdScale(const QVCDatatypeMetaData* t) { return t ? t->scale : 0; }
const char* qvcdmdIntervalFieldName(int field) { return field >= 0 && field <= 5 ? kFieldNames[field] : "???"; }
void qvcdmdRelease(QVCDatatypeMetaData* t) { free(t); }

}  // extern "C"
