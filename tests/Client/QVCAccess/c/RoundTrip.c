/* A C program linked only against the client library: connects by port,
 * opens a _SYSTEM session, creates a table of every type, inserts the rows
 * of RoundTripRows.h, reads them back with qvcmdFetch, qvcrhInitWith and
 * qvcrhAddBatch, and checks every value. Exit status 0 when all are equal,
 * 3 when the server answers that a step is not built yet (exception 123).
 * Usage: qvc_c_roundtrip <port> [<host>] */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QVCAccess.h"
#include "RoundTripRows.h"

/* Sends a table through the client library and back, comparing each value with the rt function
   that made it. main opens the session, creates the table and has insertRows fill it; the fetched
   batches then gather in one row handler, whose rows go to checkRow. A failed statement ends the
   process inside run, so its callers get only good replies. Differences are counted here and
   decide the exit status at the end. The connection must outlive the checks, because a BLOB may
   still have to be read over it. */
static int failures;

static void check(int ok, int row, const char* what) {
  /* Every difference is counted, but only the first 20 are printed, so a fault in a whole column
     does not flood the output. */
  if (!ok && failures++ < 20) fprintf(stderr, "row %d: %s differs\n", row, what);
}

static QVCMetaData* run(QVCDatabaseConnection* c, const char* sql) {
  QVCMetaData* reply = qvcdcExecuteDirectSQL(c, sql);
  if (!reply || qvcmdErrorsFound(reply)) {
    QVCErrorMetaData* errors = reply ? qvcdcErrorMetaData(c, reply) : NULL;
    char* messages = errors ? qvcemdAllErrorMessages(errors) : NULL;
    /* The server's own messages come first, then the error class of the reply, and the
       connection's message when there was no reply. */
    fprintf(stderr, "%.200s: %s\n", sql, messages ? messages : reply ? qvcmdErrorClass(reply) : qvcdcErrorMessage(c));
    fflush(stderr);
    /* Without the leak check at exit: what is held now is not a leak. */
    _exit(errors && qvcemdErrorCodeAtIndex(errors, 0) == 123 ? 3 : 2);
  }
  return reply;
}

static void dateText(char* out, int days) {
  int y, m, d;
  /* Day numbers count from 2001-01-01 and are turned into seconds at midnight: day 1096 gives
     2004-01-02. */
  qvcdsConvertDateToYearMonthDay(days * 86400.0, &y, &m, &d);
  sprintf(out, "%04d-%02d-%02d", y, m, d);
}

static void insertRows(QVCDatabaseConnection* c) {
  /* One statement holds 500 rows, which leaves about 2,000 bytes for each; more rows to a
     statement or longer values need a larger buffer. */
  char* sql = malloc(1 << 20);
  for (int first = 0; first < RT_ROWS; first += 500) {
    size_t used = (size_t)sprintf(sql, "INSERT INTO RT VALUES ");
    for (int i = first; i < first + 500 && i < RT_ROWS; i++) {
      char date[16], stamp[QVC_DATE_TEXT_SIZE], blob[160] = "NULL";
      QVCTimeZone* utc = qvctzTimeZone(NULL, "UTC");
      dateText(date, rtDateDays(i));
      qvcdsBuildTimestampString(stamp, (double)rtTimestamp(i), utc);
      if (rtBlobLength(i)) {
        unsigned char bytes[64];
        for (int k = 0; k < rtBlobLength(i); k++) bytes[k] = rtBlobByte(i, k);
        /* The upload must come before the INSERT that names its handle. If it fails, the text
           stays NULL and checkRow later reports the BLOB. */
        QVCBlobHandle* handle = qvcdcWriteBLOB(c, bytes, rtBlobLength(i));
        if (handle) snprintf(blob, sizeof blob, "%s", qvcbhDescription(handle));
        qvcbhRelease(handle);
      }
      int64_t n = rtNumericHundredths(i);
      /* The literal below has the zone +01:00 written into it, so the UTC time is moved first:
         3600 seconds becomes 02:00:00+01:00. */
      int t = rtTimeSeconds(i) + rtTimeZoneSeconds(i); /* the local time */
      char smallint[16] = "NULL", varchar[32] = "NULL";
      if (!rtSmallintNull(i)) sprintf(smallint, "%d", rtSmallint(i));
      if (!rtVarcharNull(i)) sprintf(varchar, "'row %d'", i);
      /* The sign is printed apart from the digits because it would be lost below one: -5
         hundredths has the whole part 0 and must read -0.05. Likewise 14 months become '1-2' and 3
         half seconds '1.5'. */
      used += (size_t)sprintf(sql + used,
                              "%s(%d, %s, %lld, %s%lld.%02lld, 'c%04d', %s, %s, DATE '%s', "
                              "TIME '%02d:%02d:%02d+01:00', TIMESTAMP '%s', INTERVAL '%d-%d' YEAR TO MONTH, "
                              "INTERVAL '%lld.%d' SECOND(5), %s)",
                              i == first ? "" : ", ", i, smallint, (long long)rtLongint(i), n < 0 ? "-" : "",
                              (long long)(llabs(n) / 100), (long long)(llabs(n) % 100), i % 10000, varchar,
                              rtBooleanNull(i) ? "NULL" : rtBoolean(i) ? "TRUE" : "FALSE", date, t / 3600,
                              t / 60 % 60, t % 60, stamp, rtMonths(i) / 12, rtMonths(i) % 12,
                              (long long)(rtHalfSeconds(i) / 2), (int)(rtHalfSeconds(i) % 2) * 5, blob);
    }
    strcpy(sql + used, ";");
    qvcmdRelease(run(c, sql));
  }
  free(sql);
}

static void checkRow(QVCDatabaseConnection* c, void** v, int i) {
  char text[QVC_DATE_TEXT_SIZE];
  check(v[0] && *(int32_t*)v[0] == i, i, "INT");
  if (rtSmallintNull(i)) check(v[1] == NULL, i, "SMALLINT NULL");
  else check(v[1] && *(int16_t*)v[1] == rtSmallint(i), i, "SMALLINT");
  check(v[2] && *(int64_t*)v[2] == rtLongint(i), i, "LONGINT");
  /* Rounding takes up what a double cannot hold exactly: 0.29 times 100 comes out just under 29. */
  check(v[3] && llround(*(double*)v[3] * 100) == rtNumericHundredths(i), i, "NUMERIC");
  sprintf(text, "c%04d", i % 10000);
  check(v[4] && strcmp((char*)v[4], text) == 0, i, "CHAR");
  if (rtVarcharNull(i)) {
    check(v[5] == NULL, i, "VARCHAR NULL");
  } else {
    sprintf(text, "row %d", i);
    check(v[5] && strcmp((char*)v[5], text) == 0, i, "VARCHAR");
  }
  if (rtBooleanNull(i)) check(v[6] == NULL, i, "BOOLEAN NULL");
  else check(v[6] && *(unsigned char*)v[6] == rtBoolean(i), i, "BOOLEAN");
  dateText(text, rtDateDays(i));
  check(v[7] && strcmp((char*)v[7], text) == 0, i, "DATE");
  qvcdsBuildTimeTZString(text, rtTimeSeconds(i), 0, rtTimeZoneSeconds(i));
  check(v[8] && strcmp((char*)v[8], text) == 0, i, "TIME WITH TIME ZONE");
  qvcdsBuildTimestampString(text, (double)rtTimestamp(i), qvctzTimeZone(NULL, "UTC"));
  check(v[9] && strcmp((char*)v[9], text) == 0, i, "TIMESTAMP");
  check(v[10] && *(int32_t*)v[10] == rtMonths(i), i, "INTERVAL YEAR TO MONTH");
  check(v[11] && llround(*(double*)v[11] * 2) == rtHalfSeconds(i), i, "INTERVAL DAY TO SECOND");
  if (!rtBlobLength(i)) {
    check(v[12] == NULL, i, "BLOB NULL");
    return;
  }
  const QVCLargeObjectValue* blob = (const QVCLargeObjectValue*)v[12];
  unsigned char* bytes = NULL;
  int length = 0;
  /* With kind 1 the bytes lie in the row itself; otherwise only a handle is there and the bytes
     are read from the server. */
  if (blob && blob->kind == 1) {
    bytes = (unsigned char*)blob->bytes;
    length = blob->length;
  } else if (blob) {
    bytes = qvcdcReadBLOB(c, blob->handle);
    length = qvcbhBlobSize(blob->handle);
  }
  int same = bytes && length == rtBlobLength(i);
  for (int k = 0; same && k < length; k++) same = bytes[k] == rtBlobByte(i, k);
  check(same, i, "BLOB");
  /* Bytes read through a handle are this function's to free; those of kind 1 belong to the row
     handler. */
  if (blob && blob->kind == 0) free(bytes);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qvcInitialize();
  QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPort(argc > 2 ? argv[2] : "127.0.0.1", atoi(argv[1]), "");
  if (!c) {
    fprintf(stderr, "connect: %s\n", qvcdcClassErrorMessage());
    return 2;
  }
  QVCMetaData* session = qvcdcCreateSession(c, "RT", "_SYSTEM", "", "tester");
  if (!session || qvcmdErrorsFound(session)) return 2;
  qvcmdRelease(session);
  qvcmdRelease(run(c, "CREATE TABLE RT (I INT, S SMALLINT, L LONGINT, N NUMERIC(12,2), C CHAR(5), V VARCHAR(30), "
                      "B BOOLEAN, D DATE, T TIME WITH TIME ZONE, TS TIMESTAMP, IY INTERVAL YEAR TO MONTH, "
                      "ID INTERVAL DAY TO SECOND, BL BLOB);"));
  insertRows(c);
  /* In whatever order the server keeps them: each row is checked against
   * the row its I names, and every I must come once. */
  QVCMetaData* result = run(c, "SELECT * FROM RT;");
  QVCRowHandler* rows = NULL;
  void* batch;
  while ((batch = qvcmdFetch(result, 1000)) != NULL) {
    /* The first batch makes the handler, since it needs the metadata, and each later one is added
       to it. */
    if (!rows) {
      rows = qvcrhInitWith(batch, result);
      if (!rows) {
        fprintf(stderr, "row batch: %s\n", qvcdcErrorMessage(c));
        return 2;
      }
    } else if (!qvcrhAddBatch(rows, batch)) {
      fprintf(stderr, "row batch: %s\n", qvcdcErrorMessage(c));
      return 2;
    }
  }
  if (qvcrhRowCount(rows) != RT_ROWS || qvcrhColumnCount(rows) != RT_COLUMNS) {
    fprintf(stderr, "%d rows of %d columns\n", qvcrhRowCount(rows), qvcrhColumnCount(rows));
    return 1;
  }
  static char seen[RT_ROWS];
  for (void** v = qvcrhFirstRow(rows); v; v = qvcrhNextRow(rows)) {
    int i = v[0] ? *(int32_t*)v[0] : -1;
    /* The row count is already known to be RT_ROWS, so if no number is repeated or out of range,
       every one has come. A NULL became -1 and is caught before it could index seen. */
    if (i < 0 || i >= RT_ROWS || seen[i]) {
      check(0, i, "I (missing, repeated or out of range)");
      continue;
    }
    seen[i] = 1;
    checkRow(c, v, i);
  }
  qvcrhRelease(rows);
  qvcmdRelease(result);
  qvcdcClose(c);
  qvcdcRelease(c);
  return failures ? 1 : 0;
}
