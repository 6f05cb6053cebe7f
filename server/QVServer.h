// The server record: the one database a server process serves, its names
// and paths, its logs, port and listening socket, the open database and
// bootstrap transaction, the catalogue map and the keys of the built-in
// catalogue rows, the connection list, the settings SET statements change
// while the server runs, and the per-minute activity counters.
//
// Life cycle (one record per process):
//   qvsrvOpen: names resolved, log opened, file and cluster description
//     checked, daemon asked --> filled --> qvsrvRun (start-up and accept
//     loop, not built yet: see qvsrvSetRunFunction) --> returns the record
//   qvsrvDestroy: database, catalogue map, socket, logs, list, mutex and
//     condition released, key text wiped, record freed.
// A failure before the record is filled frees it and gives null; nothing
// else was started then.
//
// Threads and locks: the record is filled by the start-up thread before any
// connection runs. The server mutex (qvsrvLock) guards the connection list,
// the connection-limit test and the hand-out of a setting to every live
// connection (qvsrvSetSQLInUse, qvsrvSetLogSQL). The other settings are
// single 32-bit words written by one statement at a time and read without
// the lock. The activity counters are incremented without a lock.
//
// Neighbours not built yet are reached through narrow seams that the
// program fills when they land and tests fill with fakes: the daemon link
// (QVServerDaemonLink.h), the connection layer (QVServerConnectionServices
// below) and the run of the server (qvsrvSetRunFunction). Without them the
// record answers as "no daemon", "no connection", "not built".
#pragma once

#include <pthread.h>

#include <cstdint>

#include "KSUniqueId.h"

struct QVPrint;
struct QVArray;
struct QVTDatabase;
struct QVTTransaction;
struct QVBaseTableHandler;
struct QVExecuteContext;
struct KSSecureSocket;
struct KSCipher;

constexpr const char* QVSRV_VERSION_TEXT = "Quernvale Server - 4.1.15";
constexpr const char* QVSRV_VERSION_NUMBER = "4.1.15";
constexpr uint32_t QVSRV_NAME_SIZE = 257;
constexpr uint32_t QVSRV_PATH_SIZE = 1025;
constexpr uint32_t QVSRV_HOST_NAME_SIZE = 258;
constexpr uint32_t QVSRV_CATALOG_NAME_SIZE = 260;
constexpr uint32_t QVSRV_STORED_VERSION_SIZE = 64;
// Widths from which values live outside the row.
constexpr uint32_t QVSRV_FIXED_WIDTH_THRESHOLD = 65;
constexpr uint32_t QVSRV_VARYING_WIDTH_THRESHOLD = 33;
// Settings of a new database.
constexpr int32_t QVSRV_DEFAULT_FETCH_SIZE = 2097152;
constexpr int32_t QVSRV_DEFAULT_LOG_LIMIT = 536870912;
// Activity counters: one row per minute of the day, one column per
// statement class.
constexpr int QVSRV_ACTIVITY_MINUTES = 1440;
constexpr int QVSRV_ACTIVITY_CLASSES = 5;
// The object type of the connection list.
constexpr int32_t QVSRV_CONNECTION_LIST_TYPE = 3;
// Exception condition of a setter whose root-row write failed.
constexpr int32_t QVSRV_ERR_ROOT_ROW = 356;
// The daemon's state of a database: starting 1, running 2.
constexpr int32_t QVSRV_STATE_STARTING = 1;
constexpr int32_t QVSRV_STATE_RUNNING = 2;

// ROOT_ROOT option bits (column 5).
enum : int32_t {
  QVSRV_OPTION_ROW_PRIVILEGES = 1,
  QVSRV_OPTION_INDEX_MODE = 2,
};

// ROOT_ROOT columns the setters write.
enum : uint32_t {
  QVSRV_ROOT_TRANSACTION_LOGGING = 9,
  QVSRV_ROOT_LOG_LIMIT = 10,
};

struct QVServer {
  char name[QVSRV_NAME_SIZE];  // the database file name, sales.qv; first, so the record serves as the name
  char path[QVSRV_PATH_SIZE];
  char hostName[QVSRV_HOST_NAME_SIZE];
  double creationTime;     // seconds since 1970
  double secondTimeStamp;
  double startTime;        // when the record was made
  QVPrint* sqlLog;         // null while SQL logging is off
  char* restoreName;       // "", "*" or a backup file name; owned
  char* initFileName;      // "" or a file name; owned
  int32_t rollForwardLimit;  // -1 none
  int32_t secureCommunication;
  int32_t encipheredDisk;  // the file is enciphered with keyText
  char* keyText;           // default zone, owned; null for none; wiped when dropped (qvsrvDropKeyText)
  void* daemonRegistration;  // the daemon link's; null while unregistered
  int32_t storageDriver;   // 0 the plain file driver, else the caching driver in MiB
  int32_t bootstrapping;
  int32_t fileExisted;
  int32_t options;         // ROOT_ROOT option bits asked for on the command line
  int32_t port;            // 0 until the listening socket chose one
  KSSecureSocket* listeningSocket;
  uint32_t fixedWidthThreshold;
  uint32_t varyingWidthThreshold;
  QVTDatabase* database;
  QVTTransaction* bootstrapTransaction;
  QVBaseTableHandler* baseTableHandler;
  QVPrint* log;  // the server log; null: the standard output log only
  QVArray* connectionList;        // guarded by mutex
  pthread_mutex_t* mutex;
  pthread_cond_t* condition;      // signalled when the connection list becomes empty
  int32_t stop;             // 0 -> 1 once; written and read with atomics (QVServerConnections.h)
  int stopDescriptor;       // the accept loop's wake-up eventfd; -1 none
  int32_t stopping;         // the stop's work was claimed (atomic)
  char catalogName[QVSRV_CATALOG_NAME_SIZE];
  int32_t defaultCatalogKey;
  int32_t informationSchemaKey;
  int32_t characterSetKey;
  int32_t collationKey;
  int32_t informationSchemaUserKey;
  int32_t definitionSchemaKey;
  int32_t systemUserKey;
  int32_t publicUserKey;
  char storedVersion[QVSRV_STORED_VERSION_SIZE];
  int32_t maxFetchSize;
  int32_t keepSQLTexts;
  int32_t transactionLogging;
  int32_t transactionLogLimit;
  int32_t trace;
  KSUniqueId serverIdentity;
  uint8_t databaseIdentity[12];
  int32_t connectionLimit;  // -1 none
  uint32_t activity[QVSRV_ACTIVITY_MINUTES][QVSRV_ACTIVITY_CLASSES];
};

// ---- Making and releasing ----

// Makes the record, runs the server and returns the record once it has
// stopped; null (after a line in the log) when the record could not be
// made. restoreName and initFileName are copied; keyText (default zone)
// becomes the record's, also when no record is made (it is then wiped).
QVServer* qvsrvOpen(const char* databaseName, int32_t port, const char* restoreName, const char* initFileName,
                    int32_t rollForwardLimit, int32_t secureCommunication, int32_t encipheredDisk, char* keyText);
// Overwrites the key text, frees it and forgets it.
void qvsrvDropKeyText(QVServer* server);
// Null is ignored.
void qvsrvDestroy(QVServer* server);
// The cluster description file beside the database: 1 to go on, 0 to give
// up (after a line in the log). May make the server a cluster member.
int checkClusterDescr(QVServer* server);

// The file name and path of a database name: ".qv" appended unless the
// name contains it; a relative name lies in the Databases folder unless the
// configuration names its path. False when a result does not fit.
bool qvsrvResolveNames(const char* databaseName, char* fileName, char* path);
// "<config value of <file name>.log>", else "<LogFiles>/<file name>.log"
// when that folder exists, else "<path>.log" (suffix ".log"); the same
// rule makes the SQL log's name (suffix ".sql"). False when it does not fit.
bool qvsrvLogFileName(const QVServer* server, const char* suffix, char* out, uint32_t size);
// A zeroed record for the database at path (tests and bootstrap): its file
// name, the thresholds, the defaults of a new record, no keys yet. False
// when the path does not fit.
bool qvsrvInitRecord(QVServer* server, const char* path);
// Releases the base-table handler and the database (a bootstrap
// transaction still open is rolled back first).
void qvsrvReleaseDatabase(QVServer* server);

// The run of a filled record (start-up and accept loop). Until one is set,
// qvsrvOpen logs that serving is not built and returns the record at once.
using QVServerRunFunction = int (*)(QVServer* server);
void qvsrvSetRunFunction(QVServerRunFunction run);
// 1 when a run function is set.
int qvsrvCanRun();

// A line to the server log, echoed to the standard output log.
void qvsrvLogLine(QVServer* server, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- Accessors ----
const char* qvsrvName(QVServer* server);
const char* qvsrvPath(QVServer* server);
QVPrint* qvsrvLog(QVServer* server);
QVPrint* qvsrvSQLLog(QVServer* server);
int32_t qvsrvPort(QVServer* server);
QVTDatabase* qvsrvDatabase(QVServer* server);
QVBaseTableHandler* qvsrvBaseTableHandler(QVServer* server);
const char* qvsrvCatalogName(QVServer* server);
int32_t qvsrvDefaultCatalogKey(QVServer* server);
int32_t qvsrvCharacterSetKey(QVServer* server);
int32_t qvsrvDefaultCollationKey(QVServer* server);
int32_t qvsrvSystemUserKey(QVServer* server);
int32_t qvsrvPublicUserKey(QVServer* server);
int32_t qvsrvInformationSchemaUserKey(QVServer* server);
int32_t qvsrvDefinitionSchemaKey(QVServer* server);
int32_t qvsrvIsBootstrapping(QVServer* server);
int32_t qvsrvEncipheredDisk(QVServer* server);
int32_t qvsrvLogsTransactions(QVServer* server);
int32_t qvsrvMaxFetchSize(QVServer* server);
void qvsrvSetMaxFetchSize(QVServer* server, int32_t size);
int32_t qvsrvSQLInUse(QVServer* server);
int32_t qvsrvTrace(QVServer* server);
double qvsrvCreationTime(QVServer* server);
double qvsrvUptime(QVServer* server);
const KSUniqueId* qvsrvDatabaseId(QVServer* server);
// The storage system's 12-byte identity as three big-endian words.
void qvsrvSystemIdentity(QVServer* server, uint32_t identity[3]);
const char* qvsrvVersionText();
KSCipher* qvsrvDatabaseCipher(QVServer* server);
void qvsrvLock(QVServer* server);
void qvsrvUnlock(QVServer* server);

// ---- Settings that need more than one field (QVServerSetters.cpp) ----

// The connection layer, for the setters: a connection's current
// transaction (begun on first use), ending it (1 when it committed), and
// handing a setting to one connection. Null functions read as "no
// connection": the setters then fail with their exception.
struct QVServerConnectionServices {
  QVTTransaction* (*qvacCurrentTransaction)(void* connection);
  int (*qvacFinishInternalTransaction)(void* connection);
  void (*qvacSetSQLInUse)(void* connection, int32_t on);
  void (*qvacSetLogSQL)(void* connection, int32_t on);
};
// Installs the services (null: none); the caller keeps the record alive.
void qvsrvSetConnectionServices(const QVServerConnectionServices* services);

// SET TRANSACTION LOG: starts or stops the log writer and writes ROOT_ROOT
// column 9 in the connection's transaction. 0 with exception 356 (and the
// writer and flag as they were) when the row cannot be written.
int qvsrvSetTransactionLogging(QVExecuteContext* context, int32_t on);
// SET TRANSACTION LOG LIMIT: megabytes x 1048576 into the record and the log
// writer, then ROOT_ROOT column 10; 0 with exception 356 when the row cannot
// be written (the limit stays changed) or the limit is outside 1 to 2047 MB
// (nothing changed).
int qvsrvSetTransactionLogLimit(QVExecuteContext* context, int32_t megabytes);
// SET WRITE SQL GLOBAL: on opens the SQL log when none is open; off
// switches every live connection's SQL logging off (the file stays open).
void qvsrvSetLogSQL(QVServer* server, int32_t on);
// Opens the SQL log when none is open; 1 when one is open afterwards.
int qvsrvOpenSQLLog(QVServer* server);
void qvsrvSetSQLInUse(QVServer* server, int32_t on);
// Sets the storage system's identity while the transaction version is 0;
// later it does nothing.
void qvsrvSetDatabaseIdentity(QVServer* server, const uint8_t identity[12]);
// Tells the daemon that the database runs.
void qvsrvReportRunning(QVServer* server);

// ---- Values (QVServerValues.cpp) ----

// 1000000 + 3 x table id + n.
int32_t qvsrvCatalogIndexId(int32_t tableId, int32_t n);
// Whether a value of the type lives outside the row (storage kind 2) and
// is of varying length.
void qvsrvColumnStorageKind(const QVServer* server, uint32_t type, uint32_t width, uint32_t* varying,
                            uint32_t* storage);
// The typed comparison every index and key comparison of the database goes
// through: -1, 0 or 1; a null value sorts first. A total order for every
// type: CIRCA DATE ranges by (from, to), ANY TYPE values by their bytes
// (their actual type code first). The overlap rule of CIRCA DATE belongs
// to the SQL comparison operators, not to keys.
int32_t qvsrvCompareValues(uint32_t type, int32_t collation, const void* left, uint32_t leftLength,
                           const void* right, uint32_t rightLength);

// Gives the catalogue layer the server's column storage and row-privilege
// setting (QVCatalogueServer); called once at start-up.
void qvsrvInstallCatalogueServices();
