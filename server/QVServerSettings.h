// The server process's settings: one value each, taken from the command
// line by the program's entry before any other thread runs, and read by the
// other layers afterwards.
//
// The entry reads the command line into a QVServerSettings of its own
// (QVServerOptions.h) and publishes it once with qvsrvPublishSettings;
// after that only the server's setters (QVServer.h) change single fields,
// one statement at a time. Each field is one 32-bit word read without a
// lock. The debug level and the row-privilege choice live in the SQL
// language layer (qvsrvDebugLevel, qvsrvRowLevelPrivileges), which reads
// them too; publishing sets them.
#pragma once

#include <cstdint>

struct QVCPList;

// Replication roles.
enum : int32_t {
  QVSRV_ROLE_STANDALONE = 0,
  QVSRV_ROLE_MASTER = 1,
  QVSRV_ROLE_CLIENT = 2,
  QVSRV_ROLE_CLUSTER = 3,
};

// The storage driver a server uses unless told otherwise: the caching
// driver with a 3 MB block cache. "-rdd" alone selects the plain file
// driver (0).
constexpr int32_t QVSRV_DEFAULT_STORAGE_DRIVER = 3;

struct QVServerSettings {
  int32_t debugLevel = 0;
  int32_t storageDriver = QVSRV_DEFAULT_STORAGE_DRIVER;  // 0 plain file driver, n: caching driver of n MB
  int32_t noopt = 0;           // bits of statement-execution caches left out (QVNoopt*)
  int32_t localOnly = 0;       // accept connections from this host only
  int32_t logSQL = 0;
  int32_t rowPrivileges = 0;   // a new database gets row-level privileges
  int32_t autoCreate = 0;      // sessions may create users; 0 in any replication role
  int32_t indexMode = 0;
  int32_t replicationRole = QVSRV_ROLE_STANDALONE;
  // Dictionary "MemberNames" (array of "<database>@<host>"), "Majority"
  // ("True"); from -rcluster= and -majority, else from the cluster file.
  // Owned by the settings.
  QVCPList* clusterDescription = nullptr;
  int32_t autoCommit = 0;
  int32_t daemonLink = 1;      // register with and report to the per-host daemon
  int32_t privilegeCheck = 0;  // copied into every execution context
  int32_t port = 0;            // 0: any free port
  int32_t noTransactionLog = 0;
  int32_t transactionLogGiven = 0;
  int32_t keepTransactionLog = 0;
  int32_t transactionNumber = -1;  // -1: not given
  int32_t upgrade = 0;
  int32_t noClients = 0;
  int32_t triggers = 0;
  int32_t create = 0;
  int32_t detach = 0;
  // A connection that has not logged in is closed after this many seconds.
  int32_t loginTimeoutSeconds = 30;
  // The longest request a logged-in connection may send (bytes); a longer
  // one ends the connection.
  int32_t requestLimit = 64 * 1048576;
  // PBKDF2 iterations of new stored passwords (QVStoredPassword.h).
  int32_t passwordIterations = 4096;
  // The command line as finally used (after the options file is merged);
  // the vector is the caller's and outlives the process's use of it.
  int argc = 0;
  char** argv = nullptr;
};

// The process's settings. Written by the entry (and tests) before sessions
// run; see the header comment.
extern QVServerSettings qvsrvSettings;

// Makes settings the process's: copies them, the debug level and the
// row-privilege choice included. The cluster description passes to the
// process (the old one is released); settings.clusterDescription is cleared.
void qvsrvPublishSettings(QVServerSettings* settings);
// Back to the defaults (tests): releases the cluster description.
void qvsrvResetSettings();
