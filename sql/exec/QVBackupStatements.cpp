/*
 * Copies the running database into a backup file, and replaces the database's files from such a
 * file. Both statements take the optional name through givenName and work in the server's own
 * subfolder of the backups folder. The backup streams through writeAll into a hidden temporary
 * file, which gets its final name by link() once it is synced; the restore streams a file through
 * readFile into a new transaction. gServices supplies the folder and server name and has to be set
 * beforehand, otherwise neither statement runs.
 */
#include "QVBackupStatements.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "IL2Atom.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVCheckStatement.h"
#include "QVEvaluate.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecValues.h"
#include "QVLiteralStatements.h"
#include "QVPrivilegeCache.h"
#include "QVResolvedTables.h"
#include "QVRoutineCache.h"
#include "QVSessionErrors.h"
#include "QVTDatabaseFiles.h"
#include "QVTRestoreFiles.h"

namespace {

const QVBackupServices kNoServices{};
// Never null: without services it points at the empty set, so callers test the members and not the
// pointer.
const QVBackupServices* gServices = &kNoServices;

constexpr int kFileSlot = 2;
constexpr int kCompressedSlot = 3;
constexpr int kMaxSuffix = 1000;

int fileError(QVExecuteContext* context, const std::string& path, const char* reason) {
  const std::string text = "'" + path + "': " + reason;
  qvsesExceptionCondition2(context, QVERR_BACKUP_FILE, text.c_str());
  return 0;
}

// Makes one level only, so callers make the backups folder before the server's folder in it. An
// existing folder counts as success, but lstat() does not follow links, so a symbolic link to a
// folder is refused.
bool makeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  struct stat s {};
  return errno == EEXIST && lstat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

int64_t writeAll(void* userData, const void* bytes, int64_t length) {
  const int fd = *static_cast<int*>(userData);
  const auto* at = static_cast<const uint8_t*>(bytes);
  int64_t left = length;
  // write() may take fewer bytes than asked: with 10 left and 4 taken, at moves on by 4 and the
  // loop writes the other 6. An interrupting signal only repeats the call; another error ends the
  // stream with 0.
  while (left > 0) {
    const ssize_t n = write(fd, at, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    at += n;
    left -= n;
  }
  return length;
}

// fsync() on a file need not cover its entry in the folder, so a new name needs this second sync.
// The descriptor is closed whether or not the sync worked.
bool syncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

// The name the statement gives, or the empty text without one (false after
// an exception).
bool givenName(QVExecuteContext* context, IL2Atom* expression, std::string* name, bool restore) {
  // A statement without a name leaves name empty. A given name cannot be empty, as the check below
  // refuses length 0, so callers may take empty to mean that none was given.
  if (!expression) return true;
  QVExpr value;
  qvexecEvaluateExpression(context, expression, &value);
  if (context->exceptionCount || context->errorCount) return false;
  qvexecLoadValue(&value);
  if (value.isNull || !value.chars) {
    if (restore) qvsesExceptionCondition2(context, QVERR_RESTORE_NAME_NULL, "FILE");
    else qvsesExceptionCondition(context, QVERR_BACKUP_NAME_NULL);
    return false;
  }
  name->assign(value.chars, value.length);
  if (!qvexecBackupNameAllowed(name->data(), name->size())) {
    fileError(context, *name, "a backup name is one plain file name inside the backup folder");
    return false;
  }
  return true;
}

}  // namespace

void qvexecSetBackupServices(const QVBackupServices* services) { gServices = services ? services : &kNoServices; }

bool qvexecBackupNameAllowed(const char* name, size_t length) {
  // With a leading dot refused, neither ".." nor a ".part-" file can be named; the characters
  // accepted below leave out "/", so the name stays one path component.
  if (!name || length == 0 || length > QVBackupNameMax || name[0] == '.') return false;
  for (size_t i = 0; i < length; i++) {
    const char c = name[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::string qvexecNewestBackupFile(const std::string& folder, std::string* why) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    *why = "Cannot open directory " + folder + ": " + strerror(errno);
    return "";
  }
  std::string newest;
  struct timespec newestTime {};
  while (dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "B_", 2) != 0) continue;
    struct stat s {};
    const std::string path = folder + "/" + entry->d_name;
    // A link or folder that happens to start with "B_" is skipped, and so is a file that vanished
    // since readdir() returned it.
    if (lstat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
    // Nanoseconds decide within one second, and the path decides on equal times: "B_x_2" sorts
    // after "B_x" and wins. So the result does not depend on the order in which readdir() lists
    // the files.
    const bool later = newest.empty() || s.st_mtim.tv_sec > newestTime.tv_sec ||
                       (s.st_mtim.tv_sec == newestTime.tv_sec && s.st_mtim.tv_nsec > newestTime.tv_nsec) ||
                       (s.st_mtim.tv_sec == newestTime.tv_sec && s.st_mtim.tv_nsec == newestTime.tv_nsec &&
                        path > newest);
    if (later) {
      newest = path;
      newestTime = s.st_mtim;
    }
  }
  closedir(dir);
  if (newest.empty()) *why = "No backup file in directory " + folder;
  return newest;
}

int qvexecWriteBackup(QVExecuteContext* context, IL2Atom* statement) {
  if (!gServices->qvsrvBackupsFolder || !gServices->qvsrvName || !context->server || !context->database) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "WRITE BACKUP");
    return 0;
  }
  // Taken once, because the same text goes into a generated file name and into the backup stream.
  char time[256];
  ksLocalTimestampForFileName(time, sizeof time);
  std::string name;
  if (!givenName(context, il2Slot(statement, kFileSlot), &name, false)) return 0;
  const std::string backups = gServices->qvsrvBackupsFolder(context->server);
  const std::string folder = backups + "/" + gServices->qvsrvName(context->server);
  if (backups.empty() || !makeFolder(backups) || !makeFolder(folder)) {
    qvsesExceptionCondition(context, QVERR_BACKUP_FOLDER);
    return 0;
  }
  // Remembered before name is filled in: it decides below whether a taken name is an error or gets
  // a suffix.
  const bool named = !name.empty();
  if (!named) name = std::string("B_") + time;
  const std::string temporary = folder + "/.part-" + name;
  // O_EXCL makes a leftover or concurrently written temporary file of the same name an error
  // instead of overwriting it.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fileError(context, temporary, strerror(errno));
  int descriptor = fd;
  volatile int32_t* stop = gServices->qvacStopFlag && context->connection ? gServices->qvacStopFlag(context->connection)
                                                                          : nullptr;
  const int level = il2SlotInt(statement, kCompressedSlot) == 1 ? QVTBackupCompressedLevel : 0;
  bool written = qvtBackupDatabase(context->database, &descriptor, writeAll, 0, time, level, stop) == 1;
  // The file is whole on disk before it takes its name.
  written = fsync(fd) == 0 && written;
  // close() stands before the && so that the descriptor is closed even when the stream or the sync
  // failed, and its own error still counts.
  written = close(fd) == 0 && written;
  if (!written) {
    unlink(temporary.c_str());
    qvsesExceptionCondition(context, QVERR_BACKUP_FAILED);
    return 0;
  }
  // link() never replaces a file: an earlier backup of the name stays.
  std::string path = folder + "/" + name;
  int suffix = 1;
  // A generated name is tried bare, then with "_2" up to "_1000", so at most 1000 names; a given
  // name is tried once. An error other than EEXIST ends the loop at once.
  while (link(temporary.c_str(), path.c_str()) != 0) {
    if (errno != EEXIST || named || ++suffix > kMaxSuffix) {
      const int why = errno;
      unlink(temporary.c_str());
      return fileError(context, path, strerror(why));
    }
    path = folder + "/" + name + "_" + std::to_string(suffix);
  }
  unlink(temporary.c_str());
  if (!syncFolder(folder)) {
    unlink(path.c_str());  // a backup whose name may not survive a crash is not reported
    return fileError(context, folder, "the folder cannot be synced");
  }
  // The folder comes from the settings and may hold any byte: the path is a
  // quoted text of the header as a result's names are (a quote doubled), so
  // a "$" or "~" in it neither cuts the message nor makes a field.
  std::string reply = std::string(qvsesStatusCode(context)) + "$msg=";
  qvexecAppendQuotedName(&reply, path.c_str());
  reply += "$stmt=BACKUP";
  qvecAddStmtReply(context, reply.c_str());
  return 1;
}

namespace {

int64_t readFile(void* userData, void* buffer, int64_t length) {
  for (;;) {
    const ssize_t n = read(*static_cast<int*>(userData), buffer, size_t(length));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? n : 0;
  }
}

constexpr int kRestoreFileSlot = 1;

}  // namespace

int qvexecRestoreFiles(QVExecuteContext* context, IL2Atom* statement) {
  const QVExecServices* exec = qvecServices();
  if (context->connection && exec->qvconInTransaction && exec->qvconInTransaction(context->connection)) {
    qvsesExceptionCondition(context, QVERR_RESTORE_IN_TRANSACTION);
    return 0;
  }
  const QVCheckServices* check = qviswServices();
  if (!gServices->qvsrvBackupsFolder || !gServices->qvsrvName || !gServices->qvtRestoreFiles || !context->server ||
      !context->database || !context->connection || !check->qvconBeginTransaction) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "RESTORE FROM BACKUP");
    return 0;
  }
  std::string name;
  if (!givenName(context, il2Slot(statement, kRestoreFileSlot), &name, true)) return 0;
  const std::string backups = gServices->qvsrvBackupsFolder(context->server);
  const std::string folder = backups + "/" + gServices->qvsrvName(context->server);
  std::string path = folder + "/" + name;
  if (name.empty()) {
    // Made here so that a first restore finds an empty folder and reports that it holds no backup,
    // rather than that it cannot be opened. A given name skips this and fails at open() if its
    // file is missing.
    if (backups.empty() || !makeFolder(backups) || !makeFolder(folder)) {
      qvsesExceptionCondition(context, QVERR_BACKUP_FOLDER);
      return 0;
    }
    std::string why;
    path = qvexecNewestBackupFile(folder, &why);
    if (path.empty()) {
      qvsesExceptionCondition2(context, QVERR_RESTORE_FAILED, why.c_str());
      return 0;
    }
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const std::string text = "'" + path + "': " + strerror(errno);
    qvsesExceptionCondition2(context, QVERR_RESTORE_OPEN, text.c_str());
    return 0;
  }
  // The restore marks this transaction; its COMMIT makes the files the
  // database's, its ROLLBACK leaves the database as it was.
  QVTTransaction* transaction = check->qvconBeginTransaction(context->connection, context->session);
  if (!transaction) {
    close(fd);
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "RESTORE FROM BACKUP: no transaction");
    return 0;
  }
  context->transaction = transaction;
  int descriptor = fd;
  char* message = nullptr;
  const int restored = gServices->qvtRestoreFiles(context->database, transaction, &descriptor, readFile, &message);
  close(fd);
  if (restored == 1) {
    // Grants, routines and tables may differ in the backup. The caches
    // stamped with a transaction cannot serve an older one again; the
    // privilege cache lives across transactions and is emptied (nobody else
    // can read the catalogue until the restoring transaction ends, and its
    // rollback flushes what this connection fetched meanwhile).
    qvpchkFlushCache();
    qviswFlushResolvedTables();
    qviswFlushRoutineCache();
    const std::string reply = std::string(qvsesStatusCode(context)) + "$stmt=RESTOREFILES";
    qvecAddStmtReply(context, reply.c_str());
  } else {
    qvsesExceptionCondition2(context, QVERR_RESTORE_FAILED, message ? message : "The backup file cannot be restored");
  }
  ksZoneFree(nullptr, message);
  return restored == 1 ? 1 : 0;
}

// Fits the table layer's restore to the services' function type: the database is left unnamed
// because the call needs only the transaction, and the result becomes 1 or 0.
int qvexecRestoreDatabaseFiles(QVTDatabase*, QVTTransaction* transaction, void* userData,
                               int64_t (*read)(void* userData, void* buffer, int64_t length), char** message) {
  return qvtRestoreFiles(transaction, userData, read, message) ? 1 : 0;
}
