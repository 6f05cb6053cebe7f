#include "QVTDatabaseFiles.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <type_traits>

#include "IODefragment.h"
#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSDiagnostics.h"
#include "KSZone.h"
#include "QVTDatabase.h"
#include "QVTKinds.h"
#include "QVTLogLookup.h"
#include "QVTLogStartup.h"
#include "QVTLogWriter.h"

namespace {

// Fixed parameters of the two maintenance passes.
constexpr uint32_t kZoneCheckStep = 64;
constexpr uint32_t kDefragmentStep = 2048;
constexpr uint32_t kDefragmentThreshold = 10;
constexpr int32_t kDefragmentLimit = 1;  // one defragmentation at a time

// Holds the database's systems lock for a scope.
class SystemsLocked {
 public:
  explicit SystemsLocked(QVTDatabase* database) : lock_(&database->systemsLock) { LockSystems(lock_); }
  ~SystemsLocked() { UnlockSystems(lock_); }
  SystemsLocked(const SystemsLocked&) = delete;
  SystemsLocked& operator=(const SystemsLocked&) = delete;

 private:
  KSSystemsLock* lock_;
};

// A beginning transaction reads the writer without a lock.
void publishLog(QVTDatabase* database, QVTTransactionLog* log) {
  std::atomic_ref<QVTTransactionLog*>(database->log).store(log, std::memory_order_release);
}

// The log's state, and the phase context it writes, are those the commits'
// log hooks write under the storage's locks: any other change to them is
// made beside the commits too, or a session's new generation could cross
// another's commit record. body gets the transaction version.
template <typename Body>
void besideCommits(QVTDatabase* database, Body&& body, bool write = false) {
  using Call = std::remove_reference_t<Body>;
  IORunBesideCommits(
      database->system, [](void* context, uint64_t version) { (*static_cast<Call*>(context))(version); }, &body,
      write);
}

// The backup's snapshot hook, under the storage system's mutex just before
// the version is fixed: the log's new generation begins at that version,
// so a restored backup rolls forward from the generation's "--Prev:".
// One that cannot be started leaves the phase context in the old file,
// from where the restored backup rolls forward as well.
void newLogAtBackup(void* log, void*) {
  if (log && !qvttlNewLogDirectory(static_cast<QVTTransactionLog*>(log)))
    ksLogMessage("%s", "Backup: no new transaction log generation; the log goes on in the current one");
}

bool makeLog(QVTDatabase* database, const char* hostName, const char* directory, const char* name,
             const char* versionText, int openNow) {
  uint8_t id[12];
  uint32_t identifier[3];
  IOSystemId(database->system, id);
  qvtLogIdentifier(id, identifier);
  besideCommits(database, [&](uint64_t version) {
    publishLog(database, qvttlOpenLog(identifier, name, hostName, versionText, uint32_t(version),
                                      IOPhaseContext(database->system), IOPhaseContextSize,
                                      IOSystemCipher(database->system), directory, openNow, database->logLimit));
  });
  return database->log != nullptr;
}

// The counts and report of a maintenance pass; true when it reported nothing.
bool passResult(uint64_t fileCount, uint64_t blockCount, char* message, uint64_t* files, uint64_t* blocks,
                char** report) {
  *files = fileCount;
  *blocks = blockCount;
  const bool clean = message == nullptr;
  if (report) *report = message;
  else ksZoneFree(nullptr, message);
  return clean;
}

}  // namespace

// --- Database files ---------------------------------------------------------------------------

QVTDatabase* qvtCreateDatabase(const char* path, const char* keyText, int option, char** message) {
  IOSystem* system = ioCreateSystem(path, QVTDatabaseUserMagic, keyText, option, message);
  return system ? qvtNewDatabase(system, QVTAccessReadWrite) : nullptr;
}

QVTDatabase* qvtOpenDatabase(const char* path, uint32_t access, const char* keyText, int option, char** message) {
  // The storage system opens any of its files; a file of another program
  // (another user magic) is refused here.
  uint8_t descr[IOSystemDescrSize];
  if (ioReadSystemDescr(path, descr) >= 0 && load_be32(descr + IOSDUserMagic) != QVTDatabaseUserMagic) {
    if (message) *message = ksZoneStrdup(nullptr, (std::string(path) + " is not a database file").c_str());
    return nullptr;
  }
  IOSystem* system = IOOpenSystem(path, int(access), QVTDatabaseUserMagic, keyText, option, message);
  return system ? qvtNewDatabase(system, access) : nullptr;
}

QVTDatabase* qvtRestoreDatabase(const char* path, void* userData, IORestoreReadProc read, const char* keyText,
                                int rawDevice, char** message) {
  IOSystem* system = IORestoreSystem(path, userData, read, 0, keyText, 1, nullptr, rawDevice, message);
  return system ? qvtNewDatabase(system, QVTAccessReadWrite) : nullptr;
}

bool qvtKeyFormatSupported(const char* keyText) {
  KSCipherKeyRecord record{};
  return kscKeyRecordFromText(keyText, &record) != 0;
}

bool qvtIsDatabaseFile(const char* path) {
  uint8_t descr[IOSystemDescrSize];
  return ioReadSystemDescr(path, descr) >= 0 && load_be32(descr + IOSDUserMagic) == QVTDatabaseUserMagic;
}

uint32_t qvtDatabaseKeyId(const char* path) { return ioSystemFileKeyId(path); }

// --- Operations on the open database ------------------------------------------------------------

bool qvtDatabaseEnciphered(QVTDatabase* database) { return IOSystemCipher(database->system) != nullptr; }

void qvtSetSystemValue(QVTDatabase* database, uint32_t value) {
  IOSetUnlinkLimit(database->system, value);
  IOSyncSystem(database->system);
}

void qvtSetSyncCommit(QVTDatabase* database, int flag) { IOSetSyncCommit(database->system, flag); }

void qvtDatabaseId(QVTDatabase* database, uint8_t id[12]) { IOSystemId(database->system, id); }

void qvtLogIdentifier(const uint8_t id[12], uint32_t identifier[3]) {
  for (int i = 0; i < 3; i++) identifier[i] = load_be32(id + 4 * i);
}

void qvtSetDatabaseId(QVTDatabase* database, const uint8_t id[12]) {
  SystemsLocked locked(database);
  IOSetSystemId(database->system, id);
  if (database->log) besideCommits(database, [&](uint64_t) { qvtLogIdentifier(id, database->log->identifier); });
}

uint64_t qvtBackupSizeEstimate(QVTDatabase* database, int compressed) {
  return IOBackupSize(database->system, compressed ? 1 : 0);
}

int qvtBackupDatabase(QVTDatabase* database, void* userData, IOBackupWriteProc write, int option, const char*,
                      int level, volatile int32_t* cancel) {
  level = std::clamp(level, 0, 9);
  IOBackupStream* stream;
  {
    SystemsLocked locked(database);
    stream = IOBackupBegin(database->system, userData, write, option, database->log, nullptr, newLogAtBackup, level,
                           cancel);
  }
  if (!stream) return 0;
  IOBackupRun(stream, cancel);
  return IOBackupEnd(stream);
}

bool qvtCheckDiskZones(QVTDatabase* database, uint64_t* files, uint64_t* blocks, volatile int32_t* cancel,
                       char** report) {
  IOZoneCheckRecord record{};
  record.system = database->system;
  record.fileNumber = UINT32_MAX;
  record.step = kZoneCheckStep;
  record.transactional = 1;  // a step at a time, while the database serves
  record.stop = cancel;
  char* message = nullptr;
  IOCheckDiskZone(&record, &message);
  return passResult(record.filesChecked, record.blocksMoved, message, files, blocks, report);
}

bool qvtOptimizeDatabase(QVTDatabase* database, uint64_t* files, uint64_t* blocks, volatile int32_t* cancel,
                         char** report) {
  IODefragRecord record{};
  record.system = database->system;
  record.limit = kDefragmentLimit;
  record.fileNumber = UINT32_MAX;
  record.step = kDefragmentStep;
  record.threshold = kDefragmentThreshold;
  record.stop = cancel;
  char* message = nullptr;
  IODefragment(&record, &message);
  return passResult(record.filesDefragmented, record.blocksMoved, message, files, blocks, report);
}

uint32_t qvtCurrentVersion(QVTDatabase* database) { return uint32_t(IOTransactionVersion(database->system)); }

bool qvtSetVersion(QVTDatabase* database, uint32_t version) {
  SystemsLocked locked(database);
  IOSetTransactionVersion(database->system, version);
  if (!database->log) return true;
  bool started = false;
  besideCommits(
      database, [&](uint64_t) { started = qvttlWriteSetVersion(database->log, version) != 0; }, true);
  return started;
}

void qvtBreakLogAtRestore(QVTDatabase* database) {
  SystemsLocked locked(database);
  if (database->log) besideCommits(database, [&](uint64_t at) { qvttlWriteBreak(database->log, uint32_t(at)); });
}

// --- The transaction log ---------------------------------------------------------------------

bool qvtCreateTransactionLog(QVTDatabase* database, const char* hostName, const char* directory, const char* name,
                             const char* versionText, int openNow) {
  SystemsLocked locked(database);
  return makeLog(database, hostName, directory, name, versionText, openNow);
}

namespace {

void logIdentifier(QVTDatabase* database, uint32_t identifier[3]) {
  uint8_t id[12];
  IOSystemId(database->system, id);
  qvtLogIdentifier(id, identifier);
}

}  // namespace

QVTLogReaderEntry* qvtOpenLogReader(QVTDatabase* database, const char* keyText, uint32_t* number,
                                    int usePhaseContext) {
  if (!database->log) return nullptr;
  uint32_t identifier[3];
  logIdentifier(database, identifier);
  return qvttlOpenForRollForward(database->log, identifier, keyText, number, usePhaseContext);
}

bool qvtResumeTransactionLog(QVTDatabase* database, QVTLogReaderEntry* entry, int force, uint32_t* truncation,
                             int discontinue) {
  if (!database->log) return true;
  return qvttlResumeLog(database->log, entry, force, truncation, discontinue) != 0;
}

int qvtEndLogChain(QVTDatabase* database, const char* keyText, uint32_t before) {
  SystemsLocked locked(database);
  if (!database->log) return 0;
  uint32_t identifier[3];
  logIdentifier(database, identifier);
  int ended = 0;
  besideCommits(database, [&](uint64_t version) {
    ended = qvttlEndChain(database->log, identifier, keyText, before, uint32_t(version));
  });
  return ended;
}

void qvtSyncIfLogging(QVTDatabase* database) {
  if (database->log) IOSyncSystem(database->system);
}

QVTTransactionLog* qvtTransactionLog(QVTDatabase* database) { return database->log; }
bool qvtHasTransactionLog(QVTDatabase* database) { return database->log != nullptr; }

QVTTransactionLog* qvtDetachTransactionLog(QVTDatabase* database, QVTTransactionLogReader* reader, int clear) {
  SystemsLocked locked(database);
  QVTTransactionLog* log = database->log;
  besideCommits(database, [&](uint64_t) {
    if (clear) publishLog(database, nullptr);
    database->rollForward = reader;
  });
  return log;
}

void qvtAttachTransactionLog(QVTDatabase* database, QVTTransactionLog* log) {
  SystemsLocked locked(database);
  besideCommits(database, [&](uint64_t) {
    publishLog(database, log);
    database->rollForward = nullptr;
  });
}

bool qvtStartTransactionLogging(QVTDatabase* database, const char* hostName, const char* directory,
                                const char* name, const char* versionText) {
  SystemsLocked locked(database);
  if (database->log) return true;
  if (!makeLog(database, hostName, directory, name, versionText, 1)) return false;
  // The log now makes a commit durable: the description need not be synced.
  IOSetSyncCommit(database->system, 0);
  return true;
}

void qvtStopTransactionLogging(QVTDatabase* database) {
  SystemsLocked locked(database);
  if (!database->log) return;
  // Sync-commit on first: its description write syncs the log for every
  // commit applied before its sync, which needs the log still open.
  IOSetSyncCommit(database->system, 1);
  QVTTransactionLog* stopped = database->log;
  besideCommits(database, [&](uint64_t) {
    qvttlStopLog(stopped);
    publishLog(database, nullptr);
  });
  // A transaction beginning meanwhile may have read it: its files are
  // closed now, its record with the database.
  const uint32_t count = database->stoppedLogCount;
  database->stoppedLogs = static_cast<QVTTransactionLog**>(
      ksZoneRealloc(nullptr, database->stoppedLogs, (count + 1) * sizeof(QVTTransactionLog*)));
  database->stoppedLogs[count] = stopped;
  database->stoppedLogCount = count + 1;
}

bool qvtNewLogFile(QVTDatabase* database) {
  SystemsLocked locked(database);
  if (!database->log) return true;
  bool started = false;
  besideCommits(
      database, [&](uint64_t) { started = qvttlNewLogDirectory(database->log) != 0; }, true);
  return started;
}

void qvtSetLogLimit(QVTDatabase* database, uint32_t limit) {
  SystemsLocked locked(database);
  database->logLimit = limit;
  if (database->log) besideCommits(database, [&](uint64_t) { qvttlSetLogLimit(database->log, limit); });
}

uint32_t qvtLogLimit(QVTDatabase* database) { return database->logLimit; }

QVTLogStatusList* qvtLogStatus(QVTDatabase* database, int check) {
  if (!database->log) return nullptr;
  return qvttlListDirectories(database->log, qvttlLogDirectory(database->log), 0, check);
}
