// WRITE BACKUP: the running database copied into a backup file of the
// server's backup folder, <Backups>/<database>, while commits go on (the
// storage system's backup stream, qvtBackupDatabase). RESTORE FROM BACKUP:
// the database's files replaced by a backup's, in a new explicit
// transaction of the connection that its COMMIT makes take effect.
//
// Both statements are _SYSTEM's alone (their checks). A name given must be one
// plain file name (letters, digits, ".", "_" and "-", not starting with a
// dot, at most 1024 bytes): it lands in <Backups>/<database> and nowhere
// else. Without a name the file is B_<yyyy_mm_dd-hh_mm_ss>, with "_2",
// "_3", ... added when a backup of the same second exists.
//
// Crash safety, in this order: the stream is written to a hidden temporary
// file (".part-<name>", created exclusively, never followed through a
// link), the file is synced and closed, linked under its name (which fails
// rather than replace an existing file) and the temporary name removed,
// then the folder is synced. So a "B_" file is always a whole backup, an
// earlier backup is never truncated, and a failure leaves no file: it is
// removed, and the statement answers 0 with exception 15 (the stream) or
// 374 (the file: "'<path>': <reason>").
//
// RESTORE takes a given name under the same rule, or else the newest "B_"
// file of the folder (only whole backups carry that name), opens it without
// following a link, and refuses to run inside an explicit transaction
// (exception 246, nothing changed). The transaction is begun only once the
// file is open, so a refused restore leaves none behind. The restore of the
// files themselves is the table layer's (qvtRestoreFiles, through the
// services); without it the statement is not available. A restore empties
// the process's privilege, resolved-table and routine caches.
//
// The server's folder and database name come through QVBackupServices, set
// at start-up (tests set fakes); without them the statement is not
// available (exception 123). One context, one thread; nothing is kept.
#pragma once

#include <cstdint>
#include <string>

struct QVExecuteContext;
struct IL2Atom;
struct QVTDatabase;
struct QVTTransaction;

struct QVBackupServices {
  std::string (*qvsrvBackupsFolder)(void* server);  // the installation's Backups folder
  std::string (*qvsrvName)(void* server);           // the database file's name
  volatile int32_t* (*qvacStopFlag)(void* connection);  // null: the backup cannot be stopped
  // The files of the stream read through read(userData) restored in the
  // transaction; 1, or 0 with a new message (the default zone).
  int (*qvtRestoreFiles)(QVTDatabase* database, QVTTransaction* transaction, void* userData,
                         int64_t (*read)(void* userData, void* buffer, int64_t length), char** message);
};
void qvexecSetBackupServices(const QVBackupServices* services);  // null: none
// The table layer's restore (qvtRestoreFiles) in the services' form: what
// the programs install.
int qvexecRestoreDatabaseFiles(QVTDatabase* database, QVTTransaction* transaction, void* userData,
                               int64_t (*read)(void* userData, void* buffer, int64_t length), char** message);

enum : int32_t {
  QVERR_BACKUP_FAILED = 15,        // exception
  QVERR_BACKUP_FOLDER = 16,        // exception: a folder cannot be made
  QVERR_BACKUP_NAME_NULL = 218,    // exception
  QVERR_BACKUP_FILE = 374,         // exception, "'<path>': <reason>"
  QVERR_RESTORE_IN_TRANSACTION = 246,  // exception
  QVERR_RESTORE_OPEN = 456,        // exception, "'<path>': <reason>"
  QVERR_RESTORE_NAME_NULL = 498,   // exception, "FILE"
  QVERR_RESTORE_FAILED = 520,      // exception, the search's or the restore's message
};

constexpr size_t QVBackupNameMax = 1024;

// 1 when the name may be given to WRITE BACKUP.
bool qvexecBackupNameAllowed(const char* name, size_t length);

// The newest "B_" file of the folder (by modification time), or the empty
// text with why: "No backup file in directory %s" or "Cannot open
// directory %s: %s".
std::string qvexecNewestBackupFile(const std::string& folder, std::string* why);

int qvexecWriteBackup(QVExecuteContext* context, IL2Atom* statement);
int qvexecRestoreFiles(QVExecuteContext* context, IL2Atom* statement);
