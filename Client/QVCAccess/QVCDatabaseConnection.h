/* QVCDatabaseConnection: the client side of the client/server protocol, one
 * connection to a database server over which sessions are opened, SQL runs,
 * rows are fetched and large objects move (docs/formats/client-protocol.md).
 *
 * Request pattern: a NULL connection gives NULL; a socket that is not
 * connected gives "Socket is not connected"; a failed send closes the
 * connection ("Write message failed"); a reply that cannot be read, or a
 * frame that is no reply (no five-character status), closes it ("Read
 * message failed"). After a close every request answers "Socket is
 * not connected" until the record is released. A reply that reports SQL
 * errors is a successful call.
 *
 * Ownership: the connection owns its client socket; replies point at the
 * connection without owning it; the batch-results array belongs to the last
 * reply of the batch. The last error text is a constant. One thread uses a
 * connection at a time, except qvcdcInterruptAgent, which only sends one
 * urgent byte and may run on another thread while a request waits. The
 * process-wide last error of the connect functions is unguarded. */
#ifndef QVC_DATABASE_CONNECTION_H
#define QVC_DATABASE_CONNECTION_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "QVCBlobHandle.h"
#include "QVCClientSocket.h"
#include "QVCMetaData.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVCDatabaseConnection {
  QVCClientSocket* socket; /* owned; NULL after qvcdcClose */
  const char* lastError;   /* constant text */
  char hostName[128];
  char databaseName[128];
  char sessionID[128];
  int32_t rollbackAfterError;
  struct QVArray* batchResults; /* not owned */
  int32_t inputCharacterSet;
  int32_t outputCharacterSet;
  int32_t errorsFromQVExec;
  int32_t interruptsEnabled;
} QVCDatabaseConnection;

QVCDatabaseConnection* qvcdcConnectToDatabaseUsingPortRM(const char* host, int port, const char* password,
                                                         const char** error);
QVCDatabaseConnection* qvcdcConnectToDatabaseUsingPort(const char* host, int port, const char* password);
QVCDatabaseConnection* qvcdcConnectToDatabaseRM(const char* database, const char* host, const char* password,
                                                const char** error);
QVCDatabaseConnection* qvcdcConnectToDatabase(const char* database, const char* host, const char* password);
QVCDatabaseConnection* qvcdcConnectToDatabaseOnThisHost(const char* database, const char* password);
const char* qvcdcClassErrorMessage(void);
const char* qvcdcErrorMessage(const QVCDatabaseConnection* connection);
const char* qvcdcDatabaseName(const QVCDatabaseConnection* connection);
const char* qvcdcHostName(const QVCDatabaseConnection* connection);
const char* qvcdcSessionID(const QVCDatabaseConnection* connection);
void qvcdcSetSessionID(QVCDatabaseConnection* connection, const char* session);
int qvcdcConnected(const QVCDatabaseConnection* connection);
QVCMetaData* qvcdcSetDatabasePassword(QVCDatabaseConnection* connection, const char* password);
QVCMetaData* qvcdcCreateSession(QVCDatabaseConnection* connection, const char* session, const char* user,
                                const char* password, const char* osUser);
QVCMetaData* qvcdcSetSessionUser(QVCDatabaseConnection* connection, const char* user, const char* password,
                                 const char* osUser);
QVCMetaData* qvcdcSetPasswordForUser(QVCDatabaseConnection* connection, const char* user, const char* newPassword,
                                     const char* oldPassword);
int qvcdcSetRollbackAfterError(QVCDatabaseConnection* connection, int flag);
void qvcdcSeterrorsFromQVExec(QVCDatabaseConnection* connection, int flag);
int qvcdcGeterrorsFromQVExec(const QVCDatabaseConnection* connection);
QVCMetaData* qvcdcDisconnect(QVCDatabaseConnection* connection, const char* session);
QVCMetaData* qvcdcDisconnectAll(QVCDatabaseConnection* connection);
QVCMetaData* qvcdcDisconnectDefault(QVCDatabaseConnection* connection);
QVCMetaData* qvcdcDisconnectCurrent(QVCDatabaseConnection* connection);
QVCMetaData* qvcdcSetConnection(QVCDatabaseConnection* connection, const char* session);
QVCMetaData* qvcdcSetConnectionToDefault(QVCDatabaseConnection* connection);
QVCMetaData* qvcdcExecuteDirectSQL(QVCDatabaseConnection* connection, const char* sql);
QVCMetaData* qvcdcExecuteDirectSQLWithLength(QVCDatabaseConnection* connection, const char* sql, int length);
int qvcdcWriteDataDirect(QVCDatabaseConnection* connection, const void* bytes, int count);
QVCMetaData* qvcdcMetaDataDirect(QVCDatabaseConnection* connection);
QVCMetaData* qvcdcExecuteDirectSQLWithFetch(QVCDatabaseConnection* connection, const char* sql, int rows,
                                            void** batch);
QVCMetaData* qvcdcExecuteDirectSQLWithFetchAndAutoCommit(QVCDatabaseConnection* connection, const char* sql,
                                                         int rows, void** batch);
QVCBlobHandle* qvcdcWriteBLOB(QVCDatabaseConnection* connection, const void* bytes, int count);
QVCBlobHandle* qvcdcWriteBLOBFromFile(QVCDatabaseConnection* connection, const char* path, int size);
QVCBlobHandle* qvcdcWriteBLOBFromFILE(QVCDatabaseConnection* connection, FILE* stream, int size);
void* qvcdcReadBLOB(QVCDatabaseConnection* connection, const QVCBlobHandle* handle);
void* qvcdcReadBLOBChunk(QVCDatabaseConnection* connection, const QVCBlobHandle* handle, int offset, int* length,
                         void* buffer);
QVCBlobHandle* qvcdcWriteCLOB(QVCDatabaseConnection* connection, const char* text);
QVCBlobHandle* qvcdcWriteCLOBWithLength(QVCDatabaseConnection* connection, const char* text, int length);
char* qvcdcReadCLOB(QVCDatabaseConnection* connection, const QVCBlobHandle* handle);
QVCBlobHandle* qvcdcWriteCHARACTERWithLength(QVCDatabaseConnection* connection, const char* text, int length);
QVCBlobHandle* qvcdcWriteCHARACTER(QVCDatabaseConnection* connection, const char* text);
QVCMetaData* qvcdcCommit(QVCDatabaseConnection* connection);
QVCMetaData* qvcdcRollback(QVCDatabaseConnection* connection);
QVCMetaData* qvcdcStopAgent(QVCDatabaseConnection* connection, const char* agent);
QVCMetaData* qvcdcStopAgentsBusyCondition(QVCDatabaseConnection* connection, const char* agent);
QVCMetaData* qvcdEnableInterrupts(QVCDatabaseConnection* connection);
int qvcdcInterruptAgent(QVCDatabaseConnection* connection);
void* qvcdcFetch(QVCDatabaseConnection* connection, int rows, const char* fetchHandle);
QVCMetaData* qvcdcCancelFetch(QVCDatabaseConnection* connection, const char* fetchHandle);
struct QVCErrorMetaData* qvcdcErrorMetaData(QVCDatabaseConnection* connection, const QVCMetaData* reply);
QVCMetaData* qvcdcStopDatabase(QVCDatabaseConnection* connection);
int qvcdcInputCharacterSet(const QVCDatabaseConnection* connection);
void qvcdcSetInputCharacterSet(QVCDatabaseConnection* connection, int set);
int qvcdcOutputCharacterSet(const QVCDatabaseConnection* connection);
void qvcdcSetOutputCharacterSet(QVCDatabaseConnection* connection, int set);
int qvcdcClose(QVCDatabaseConnection* connection);
void qvcdcRelease(QVCDatabaseConnection* connection);
QVCMetaData* qvcdcGetDatabaseLogTail(QVCDatabaseConnection* connection);

/* Not exported. */
QVCMetaData* qvcdcExecuteCommand(QVCDatabaseConnection* connection, const char* prefix, const char* data,
                                 size_t length);
/* The next batch, or NULL; *reply receives the fetch reply whenever one was
 * read (with or without a batch), so that a caller tells the end of the
 * rows from a refusal. */
void* qvcdcFetchWithMetaData(QVCDatabaseConnection* connection, int rows, QVCMetaData** reply,
                             const char* fetchHandle);

#ifdef __cplusplus
}
#endif

#endif
