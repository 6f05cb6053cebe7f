// The server record: the one database a server process serves, its names,
// its open database and bootstrap transaction, the catalogue map and the
// keys of the built-in catalogue rows, and the settings the catalogue
// layer asks the server for (column storage, the compare function).
//
// This record holds what the database's bootstrap and catalogue need so
// far; start-up, the accept loop and the connection list add theirs.
//
// Threads: the record is filled by the start-up thread before sessions run
// and only read afterwards; nothing here locks.
#pragma once

#include <cstdint>

struct QVPrint;
struct QVTDatabase;
struct QVTTransaction;
struct QVBaseTableHandler;

constexpr const char* QVSRV_VERSION_TEXT = "Quernvale Server - 4.1.15";
constexpr uint32_t QVSRV_NAME_SIZE = 257;
constexpr uint32_t QVSRV_PATH_SIZE = 1025;
constexpr uint32_t QVSRV_CATALOG_NAME_SIZE = 260;
// Widths from which values live outside the row.
constexpr uint32_t QVSRV_FIXED_WIDTH_THRESHOLD = 65;
constexpr uint32_t QVSRV_VARYING_WIDTH_THRESHOLD = 33;
// Settings of a new database.
constexpr int32_t QVSRV_DEFAULT_FETCH_SIZE = 2097152;
constexpr int32_t QVSRV_DEFAULT_LOG_LIMIT = 536870912;

// ROOT_ROOT option bits (column 5).
enum : int32_t {
  QVSRV_OPTION_ROW_PRIVILEGES = 1,
  QVSRV_OPTION_INDEX_MODE = 2,
};

struct QVServer {
  char name[QVSRV_NAME_SIZE];  // the database file name, sales.qv
  char path[QVSRV_PATH_SIZE];
  double creationTime;     // seconds since 1970
  double secondTimeStamp;
  int32_t encipheredDisk;  // the file is enciphered with keyText
  const char* keyText;     // the caller's; null for none
  int32_t storageDriver;   // 0 the plain file driver, else the raw-device cache in MiB
  int32_t bootstrapping;
  int32_t fileExisted;
  int32_t options;         // ROOT_ROOT option bits asked for on the command line
  uint32_t fixedWidthThreshold;
  uint32_t varyingWidthThreshold;
  QVTDatabase* database;
  QVTTransaction* bootstrapTransaction;
  QVBaseTableHandler* baseTableHandler;
  QVPrint* log;  // the server log; null: the standard output log only
  char catalogName[QVSRV_CATALOG_NAME_SIZE];
  int32_t defaultCatalogKey;
  int32_t informationSchemaKey;
  int32_t characterSetKey;
  int32_t collationKey;
  int32_t informationSchemaUserKey;
  int32_t definitionSchemaKey;
  int32_t systemUserKey;
  int32_t publicUserKey;
  int32_t maxFetchSize;
  int32_t transactionLogging;
  int32_t transactionLogLimit;
  uint8_t databaseIdentity[12];
};

// Fills a zeroed record for the database at path: its file name, the
// thresholds, no keys yet. False when the path does not fit.
bool qvsrvInitRecord(QVServer* server, const char* path);
// Releases the base-table handler and the database (a bootstrap
// transaction still open is rolled back first).
void qvsrvReleaseDatabase(QVServer* server);

// A line to the server log, echoed to the standard output log.
void qvsrvLog(QVServer* server, const char* format, ...) __attribute__((format(printf, 2, 3)));

// 1000000 + 3 x table id + n.
int32_t qvsrvCatalogIndexId(int32_t tableId, int32_t n);
// Whether a value of the type lives outside the row (storage kind 2) and
// is of varying length.
void qvsrvColumnStorageKind(const QVServer* server, uint32_t type, uint32_t width, uint32_t* varying,
                            uint32_t* storage);
// The typed comparison every index and key comparison of the database goes
// through: -1, 0 or 1; a null value sorts first.
int32_t qvsrvCompareValues(uint32_t type, int32_t collation, const void* left, uint32_t leftLength,
                           const void* right, uint32_t rightLength);

// Gives the catalogue layer the server's column storage and row-privilege
// setting (QVCatalogueServer); called once at start-up.
void qvsrvInstallCatalogueServices();
