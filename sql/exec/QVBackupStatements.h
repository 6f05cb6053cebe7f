// WRITE BACKUP: the running database copied into a backup file of the
// server's backup folder, <Backups>/<database>, while commits go on (the
// storage system's backup stream, qvtBackupDatabase).
//
// The statement is _SYSTEM's alone (its check). A name given must be one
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
// The server's folder and database name come through QVBackupServices, set
// at start-up (tests set fakes); without them the statement is not
// available (exception 123). One context, one thread; nothing is kept.
#pragma once

#include <cstdint>
#include <string>

struct QVExecuteContext;
struct IL2Atom;

struct QVBackupServices {
  std::string (*qvsrvBackupsFolder)(void* server);  // the installation's Backups folder
  std::string (*qvsrvName)(void* server);           // the database file's name
  volatile int32_t* (*qvacStopFlag)(void* connection);  // null: the backup cannot be stopped
};
void qvexecSetBackupServices(const QVBackupServices* services);  // null: none

enum : int32_t {
  QVERR_BACKUP_FAILED = 15,        // exception
  QVERR_BACKUP_FOLDER = 16,        // exception: a folder cannot be made
  QVERR_BACKUP_NAME_NULL = 218,    // exception
  QVERR_BACKUP_FILE = 374,         // exception, "'<path>': <reason>"
};

constexpr size_t QVBackupNameMax = 1024;

// 1 when the name may be given to WRITE BACKUP.
bool qvexecBackupNameAllowed(const char* name, size_t length);

int qvexecWriteBackup(QVExecuteContext* context, IL2Atom* statement);
