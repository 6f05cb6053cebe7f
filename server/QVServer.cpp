/*
 * Makes, checks and tears down the record of one database server. qvsrvOpen resolves the database
 * name to a file, opens the log, checks file access, the cluster description and the daemon's view
 * of the database, and only then creates the lock, the connection list and the copied names. It
 * hands the finished record to the run function, which must have been registered beforehand for
 * the database to be served. Checking for a cluster description may also change the process-wide
 * qvsrvSettings. qvsrvDestroy undoes the whole, while a failed open goes through the smaller
 * giveUp.
 */
#include "QVServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "KSByteOrder.h"
#include "KSFile.h"
#include "KSSecureSocket.h"
#include "KSThread.h"
#include "KSUtilities.h"
#include "KSZone.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCPList.h"
#include "QVCommonAlloc.h"
#include "QVCommonDefs.h"
#include "QVHost.h"
#include "QVPrint.h"
#include "QVServerDaemonLink.h"
#include "QVServerSettings.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTTransaction.h"
#include "IOStorage.h"

namespace {

// One for the whole process and set without a lock, so it has to be in place before qvsrvOpen
// runs.
QVServerRunFunction gRun = nullptr;

// A cluster description file larger than this is refused as unreadable.
constexpr long kClusterFileMax = 1 << 20;

// The size includes the NUL: a buffer of 8 takes at most 7 characters. A text that does not fit is
// refused whole, with out left untouched, rather than cut.
bool copyText(char* out, uint32_t size, const std::string& text) {
  if (text.size() >= size) return false;
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAbsolute(const char* name) {
  // Evaluated from left to right, so a name of one character ends at its NUL and name[2] is not
  // read. "C:\x" and "C:/x" are absolute, "C:x" is not.
  return isSeparator(name[0]) || (name[0] && name[1] == ':' && isSeparator(name[2]));
}

std::string withExtension(const std::string& name) {
  return name.find(".qv") == std::string::npos ? name + ".qv" : name;
}

// The file name without a final ".qv".
std::string baseName(const char* fileName) {
  std::string name = fileName;
  if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".qv") == 0) name.resize(name.size() - 3);
  return name;
}

void setDefaults(QVServer* server) {
  server->fixedWidthThreshold = QVSRV_FIXED_WIDTH_THRESHOLD;
  server->varyingWidthThreshold = QVSRV_VARYING_WIDTH_THRESHOLD;
  server->rollForwardLimit = -1;
  server->connectionLimit = -1;
  // Descriptor 0 is a valid one, so "none" has to be -1; with the zero of a fresh record
  // qvsrvDestroy would close descriptor 0.
  server->stopDescriptor = -1;
}

// A null text becomes an empty string, so the record's copies can be read without a null test. The
// caller frees the copy with QVCommonFree.
char* copyOwned(const char* text) {
  const size_t length = text ? strlen(text) : 0;
  auto* copy = static_cast<char*>(QVCommonMalloc(length + 1, "QVChar*QVServer"));
  if (length) memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// Frees what qvsrvOpen made before giving up, and the record.
void giveUp(QVServer* server) {
  // The key text is reached only through the record, so it has to be wiped before the record goes.
  // The lock, the connection list and the name copies are not handled here, because qvsrvOpen
  // makes them after its last failing exit.
  qvsrvDropKeyText(server);
  if (server->log) qvprRelease(server->log);
  QVCommonFree(server);
}

}  // namespace

// An absolute name gives the path itself and its last part as file name: "/data/sales" becomes
// "/data/sales.qv" and "sales.qv". Any other name is looked up in the configuration under the name
// with its extension, and failing that is placed in the databases directory. The buffers must hold
// QVSRV_NAME_SIZE and QVSRV_PATH_SIZE bytes; false means that a text did not fit or that no
// databases directory is known.
bool qvsrvResolveNames(const char* databaseName, char* fileName, char* path) {
  if (isAbsolute(databaseName)) {
    const char* last = databaseName;
    for (const char* p = databaseName; *p; p++)
      if (isSeparator(*p)) last = p + 1;
    return copyText(path, QVSRV_PATH_SIZE, withExtension(databaseName)) &&
           copyText(fileName, QVSRV_NAME_SIZE, withExtension(last));
  }
  const std::string name = withExtension(databaseName);
  if (!copyText(fileName, QVSRV_NAME_SIZE, name)) return false;
  char value[QVSRV_PATH_SIZE];
  if (QVCommonConfigValue(fileName, value, sizeof value)) return copyText(path, QVSRV_PATH_SIZE, value);
  const char* databases = QVCommonPath(QVPathDatabases);
  return databases && copyText(path, QVSRV_PATH_SIZE, std::string(databases) + "/" + name);
}

// Tries a configured value, then the log directory, then the place beside the database file. For
// "sales.qv" and ".log" the configuration key and the file name are both "sales.qv.log". A
// configured value too long for out gives false and does not fall through to the next choice.
bool qvsrvLogFileName(const QVServer* server, const char* suffix, char* out, uint32_t size) {
  const std::string key = std::string(server->name) + suffix;
  char value[QVSRV_PATH_SIZE];
  if (QVCommonConfigValue(key.c_str(), value, sizeof value)) return copyText(out, size, value);
  const char* logFiles = QVCommonPath(QVPathLogFiles);
  if (logFiles && ksfIsDirectory(logFiles)) return copyText(out, size, std::string(logFiles) + "/" + key);
  return copyText(out, size, std::string(server->path) + suffix);
}

// Fills in the path, the name and the defaults without opening a log or making a lock. Both
// lengths are checked before the first write, so a refused path leaves the record as it was.
bool qvsrvInitRecord(QVServer* server, const char* path) {
  const size_t length = path ? strlen(path) : 0;
  if (length == 0 || length >= QVSRV_PATH_SIZE) return false;
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  if (strlen(name) >= QVSRV_NAME_SIZE) return false;
  memcpy(server->path, path, length + 1);
  strcpy(server->name, name);
  setDefaults(server);
  return true;
}

void qvsrvReleaseDatabase(QVServer* server) {
  // The transaction works on the open database, so it is rolled back before the handler and the
  // database are given up.
  if (server->bootstrapTransaction) qvtRollbackTransaction(server->bootstrapTransaction);
  server->bootstrapTransaction = nullptr;
  qvcatFreeBaseTableHandler(server->baseTableHandler);
  server->baseTableHandler = nullptr;
  if (server->database) qvtReleaseDatabase(server->database);
  server->database = nullptr;
}

void qvsrvSetRunFunction(QVServerRunFunction run) { gRun = run; }
int qvsrvCanRun() { return gRun ? 1 : 0; }

// Takes a printf format. A line is cut at 8191 characters, and without a server or a log of its
// own it goes to the standard log.
void qvsrvLogLine(QVServer* server, const char* format, ...) {
  char line[8192];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (server && server->log)
    qvprWrite(server->log, line);
  else
    qvprWriteStandard(line);
}

// ---- Making and releasing ----

QVServer* qvsrvOpen(const char* databaseName, int32_t port, const char* restoreName, const char* initFileName,
                    int32_t rollForwardLimit, int32_t secureCommunication, int32_t encipheredDisk, char* keyText) {
  auto* server = static_cast<QVServer*>(QVCommonCalloc(1, sizeof(QVServer), "QVServer"));
  // Stored before the first check, so that every failing exit wipes and frees the key text through
  // giveUp. The caller hands it over whatever the outcome.
  server->keyText = keyText;
  if (!databaseName || !databaseName[0]) {
    qvprWriteStandard("NULL or empty string given as database name");
    giveUp(server);
    return nullptr;
  }
  server->startTime = ksWallTime();
  setDefaults(server);
  if (!qvsrvResolveNames(databaseName, server->name, server->path)) {
    qvprPrintf("Database name too long: \"%.64s...\"", databaseName);
    giveUp(server);
    return nullptr;
  }
  // The log is opened ahead of the file checks, so that their messages reach it. Failing to name
  // or open it does not stop the start.
  char logName[QVSRV_PATH_SIZE];
  if (qvsrvLogFileName(server, ".log", logName, sizeof logName)) {
    QVPrint* log = qvprAllocInitWithFilename(logName, 1);
    // The standard output log comes back when the file cannot be opened:
    // the record then has no log of its own.
    if (log != qvprStandardLog()) {
      server->log = log;
      qvprSetEcho(log, 1);
    }
  }
  server->fileExisted = ksfExists(server->path) ? 1 : 0;
  if (server->fileExisted && !ksfIsReadWritable(server->path)) {
    qvsrvLogLine(server, "\"%s\" is not a readable and writable file", server->path);
    giveUp(server);
    return nullptr;
  }
  // A database file that does not exist yet is no error, provided that its directory allows
  // creating it.
  if (!server->fileExisted && !ksfIsParentWritable(server->path)) {
    qvsrvLogLine(server, "Cannot create \"%s\" check protection for the directory", server->path);
    giveUp(server);
    return nullptr;
  }
  if (!checkClusterDescr(server)) {
    giveUp(server);
    return nullptr;
  }
  // Asked with the name as the caller gave it, not with the resolved path.
  const int32_t state = qvsrvDaemonDatabaseState(databaseName);
  if (state == QVSRV_STATE_STARTING || state == QVSRV_STATE_RUNNING) {
    qvsrvLogLine(server, "Database is already running");
    giveUp(server);
    return nullptr;
  }
  // No step from here on returns null. A new failing exit below would also have to free the list,
  // the mutex, the condition and the copied names, which giveUp does not.
  server->port = port;
  server->connectionList = qvaAllocInit(QVSRV_CONNECTION_LIST_TYPE);
  server->mutex = ksMutexCreate(nullptr);
  server->condition = ksCondCreate(nullptr);
  server->stop = 0;
  qvhostCopyName(qvhostThisHost(), server->hostName, sizeof server->hostName);
  server->restoreName = copyOwned(restoreName);
  server->initFileName = copyOwned(initFileName);
  // Replaces the -1 from setDefaults, so a caller wanting that default has to pass -1 itself.
  server->rollForwardLimit = rollForwardLimit;
  server->secureCommunication = secureCommunication;
  server->encipheredDisk = encipheredDisk;
  server->storageDriver = qvsrvSettings.storageDriver;
  server->options = (qvsrvSettings.rowPrivileges ? QVSRV_OPTION_ROW_PRIVILEGES : 0) |
                    (qvsrvSettings.indexMode ? QVSRV_OPTION_INDEX_MODE : 0);
  server->trace = qvsrvSettings.debugLevel > 0 ? 1 : 0;
  ksMakeUniqueId(&server->serverIdentity);
  // The record is complete at this point. Without a run function it is still returned, and the log
  // says that the database is not served.
  if (gRun)
    gRun(server);
  else
    qvsrvLogLine(server, "The server's start-up and accept loop are not built yet: \"%s\" is not served",
                 server->path);
  return server;
}

// explicit_bzero is used because a plain memset just before a free may be optimised away. Clearing
// the pointer makes a second call do nothing, which matters as qvsrvDestroy calls this again. The
// text must be memory that ksZoneFree accepts with a null zone.
void qvsrvDropKeyText(QVServer* server) {
  if (!server->keyText) return;
  explicit_bzero(server->keyText, strlen(server->keyText));
  ksZoneFree(nullptr, server->keyText);
  server->keyText = nullptr;
}

// No other thread may still be using the server, since its mutex and condition are destroyed here.
// The database is released while the logs are still open.
void qvsrvDestroy(QVServer* server) {
  if (!server) return;
  qvsrvDropKeyText(server);
  qvsrvReleaseDatabase(server);
  if (server->listeningSocket) {
    ksssShutdown(server->listeningSocket, 2);
    ksssClose(server->listeningSocket);
    server->listeningSocket = nullptr;
  }
  if (server->stopDescriptor >= 0) close(server->stopDescriptor);
  if (server->log) qvprRelease(server->log);
  if (server->sqlLog) qvprRelease(server->sqlLog);
  qvaRelease(server->connectionList);
  if (server->mutex) ksMutexDestroy(nullptr, server->mutex);
  if (server->condition) ksCondDestroy(nullptr, server->condition);
  QVCommonFree(server->restoreName);
  QVCommonFree(server->initFileName);
  QVCommonFree(server);
}

// Returns 1 to go on and 0 to refuse the start. For "/data/sales.qv" the file is
// "/data/sales.cluster". A file that cannot be opened or is empty matters only when the cluster
// role was asked for without a member list; one that opens but cannot be read whole always refuses
// the start.
int checkClusterDescr(QVServer* server) {
  std::string folder = server->path;
  const size_t slash = folder.find_last_of("/\\");
  folder = slash == std::string::npos ? "." : folder.substr(0, slash);
  const std::string path = folder + "/" + baseName(server->name) + ".cluster";
  QVServerSettings& settings = qvsrvSettings;
  const bool needed = settings.replicationRole == QVSRV_ROLE_CLUSTER && !settings.clusterDescription;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (!needed) return 1;
    qvsrvLogLine(server, "No cluster members specified and cannot access cluster description file: \"%s\"",
                 path.c_str());
    return 0;
  }
  // A failed lseek gives -1, which passes the test for empty and is then caught by size > 0 below.
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size == 0) {
    close(fd);
    if (!needed) return 1;
    qvsrvLogLine(server, "No cluster members specified and cluster description file is empty: \"%s\"",
                 path.c_str());
    return 0;
  }
  std::string text;
  bool whole = size > 0 && size <= kClusterFileMax && lseek(fd, 0, SEEK_SET) == 0;
  if (whole) {
    text.resize(size_t(size));
    size_t got = 0;
    // read may return fewer bytes than asked or be interrupted by a signal, so it is repeated. If
    // the file shrinks meanwhile, read returns 0 and the text counts as not whole.
    while (got < text.size()) {
      const ssize_t n = read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    whole = got == text.size();
  }
  close(fd);
  if (!whole) {
    qvsrvLogLine(server, "Cannot read cluster description file: \"%s\"", path.c_str());
    return 0;
  }
  // A member list already in the settings wins over the file's, but the file's presence still
  // turns the server into a cluster member, whatever role was set.
  if (!settings.clusterDescription) settings.clusterDescription = qvcplParse(text.c_str());
  if (settings.replicationRole == QVSRV_ROLE_CLIENT) {
    fputs("-rclient ignored and -rcluster implied", stdout);
    fflush(stdout);
  }
  settings.replicationRole = QVSRV_ROLE_CLUSTER;
  // A cluster member never creates users at session start.
  settings.autoCreate = 0;
  return 1;
}

// ---- Accessors ----

const char* qvsrvName(QVServer* server) { return server->name; }
const char* qvsrvPath(QVServer* server) { return server->path; }
QVPrint* qvsrvLog(QVServer* server) { return server->log; }
// The log stays the server's: a caller writes to it but does not release it. It is null when the
// server has no SQL log.
QVPrint* qvsrvSQLLog(QVServer* server) { return server->sqlLog; }
int32_t qvsrvPort(QVServer* server) { return server->port; }
QVTDatabase* qvsrvDatabase(QVServer* server) { return server->database; }
QVBaseTableHandler* qvsrvBaseTableHandler(QVServer* server) { return server->baseTableHandler; }
const char* qvsrvCatalogName(QVServer* server) { return server->catalogName; }
int32_t qvsrvDefaultCatalogKey(QVServer* server) { return server->defaultCatalogKey; }
int32_t qvsrvCharacterSetKey(QVServer* server) { return server->characterSetKey; }
int32_t qvsrvDefaultCollationKey(QVServer* server) { return server->collationKey; }
int32_t qvsrvSystemUserKey(QVServer* server) { return server->systemUserKey; }
int32_t qvsrvPublicUserKey(QVServer* server) { return server->publicUserKey; }
int32_t qvsrvInformationSchemaUserKey(QVServer* server) { return server->informationSchemaUserKey; }
int32_t qvsrvDefinitionSchemaKey(QVServer* server) { return server->definitionSchemaKey; }
int32_t qvsrvIsBootstrapping(QVServer* server) { return server->bootstrapping; }
int32_t qvsrvEncipheredDisk(QVServer* server) { return server->encipheredDisk; }
int32_t qvsrvLogsTransactions(QVServer* server) { return server->transactionLogging; }
int32_t qvsrvMaxFetchSize(QVServer* server) { return server->maxFetchSize; }
void qvsrvSetMaxFetchSize(QVServer* server, int32_t size) { server->maxFetchSize = size; }
int32_t qvsrvSQLInUse(QVServer* server) { return server->keepSQLTexts; }
int32_t qvsrvTrace(QVServer* server) { return server->trace; }
double qvsrvCreationTime(QVServer* server) { return server->creationTime; }
// Measured by wall-clock time, so setting the system clock shifts it.
double qvsrvUptime(QVServer* server) { return ksWallTime() - server->startTime; }
// This is the identity qvsrvOpen generates with ksMakeUniqueId; the id kept by the open database
// is read through qvsrvSystemIdentity.
const KSUniqueId* qvsrvDatabaseId(QVServer* server) { return &server->serverIdentity; }

// Without an open database the twelve bytes stay zero and are converted all the same, so identity
// does not tell that case apart by a result code.
void qvsrvSystemIdentity(QVServer* server, uint32_t identity[3]) {
  uint8_t id[12] = {};
  if (server->database) qvtDatabaseId(server->database, id);
  qvtLogIdentifier(id, identity);
}

const char* qvsrvVersionText() { return QVSRV_VERSION_TEXT; }

// Null when no database is open, so the answer can change once qvsrvReleaseDatabase has run.
KSCipher* qvsrvDatabaseCipher(QVServer* server) {
  return server->database ? IOSystemCipher(server->database->system) : nullptr;
}

// Needs the mutex qvsrvOpen creates; qvsrvInitRecord does not make one.
void qvsrvLock(QVServer* server) { pthread_mutex_lock(server->mutex); }
void qvsrvUnlock(QVServer* server) { pthread_mutex_unlock(server->mutex); }
