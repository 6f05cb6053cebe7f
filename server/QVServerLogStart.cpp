#include "QVServerLogStart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IOStorage.h"
#include "KSFile.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVCommonDefs.h"
#include "QVServer.h"
#include "QVServerRollForward.h"
#include "QVServerSettings.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTLogReader.h"
#include "QVTLogStartup.h"
#include "QVTLogWriter.h"

namespace {

constexpr const char* kMovedPrefix = "moved-";

struct FolderName {
  char* text = nullptr;
  ~FolderName() { ksZoneFree(nullptr, text); }
};

// Writes the lock's message, when there is one, to the server log.
int lockFolder(QVServer* server, const char* folder, int clear) {
  char* message = nullptr;
  const int result = qvttlLockDirectory(folder, clear, &message);
  if (message) qvsrvLogLine(server, "%s", message);
  ksZoneFree(nullptr, message);
  return result;
}

// The folder made ready for a fresh start (see the header).
int prepareFresh(QVServer* server, const char* folder) {
  if (qvsrvSettings.create) return lockFolder(server, folder, 1);
  if (!lockFolder(server, folder, 0)) return 0;
  char stamp[32];
  ksLocalTimeText("%Y%m%d%H%M%S", stamp, sizeof stamp);
  char moved[QVSRV_PATH_SIZE];
  if (!qvsrvMoveOldLogFiles(folder, stamp, moved, sizeof moved)) {
    qvsrvLogLine(server, "Failed to move old Transaction Log files in %s", folder);
    return 0;
  }
  if (moved[0]) qvsrvLogLine(server, "Moved old Transaction Log files to %s", moved);
  return 1;
}

// A replay that did not reach the log's end without being told to stop
// (a limit) or meeting a gap it names: later generations of the database
// hold transactions the chain did not lead to. Starting anyway would lose
// them without a word, and number new transactions as theirs: the start
// is refused (a limit accepts the end reached). True to go on.
bool reachedTheEnd(QVServer* server, QVTLogReaderEntry* entry, uint32_t at) {
  uint32_t last = 0;
  const std::string unreached = qvttlUnreachedGeneration(entry, &last);
  if (unreached.empty()) return true;
  qvsrvLogLine(server,
               "Transaction Log breaks after transaction %u: %s holds transactions up to %u that were not replayed",
               at, unreached.c_str(), last);
  qvsrvLogLine(server, "Start with -keeptlog -rollforward=%u to go on without them", at);
  return false;
}

// Step 7: the log read from the database's transaction on, what it holds
// beyond the database replayed, and the writer continued; 1 to go on.
// *rolled: the log was rolled forward. before: the database's number
// before the start's -transaction set it.
int continueLog(QVServer* server, QVTDatabase* database, uint32_t before, int* rolled) {
  QVTTransactionLog* writer = qvtTransactionLog(database);
  uint32_t number = 0;
  QVTLogReaderEntry* entry =
      qvtOpenLogReader(database, server->keyText, &number, qvsrvSettings.transactionNumber == -1 ? 1 : 0);
  const uint32_t limit = uint32_t(server->rollForwardLimit);
  if (server->rollForwardLimit != 0 && limit < number)
    qvsrvLogLine(server, "Database at transaction %u exceeds rollforward at %u", number, limit);
  int32_t severity = 0;
  int outOfSequence = 0;
  if (!entry) {
    qvsrvLogLine(server, "Database transaction number %u: %s", number, qvttlLogErrorText(writer, &severity));
    if (severity >= 2) return 0;
    // The log's chain must not end unfinished behind the new file.
    const int ended = qvtEndLogChain(database, server->keyText, before);
    if (ended == 1)
      qvsrvLogLine(server, "Transaction Log linked to transaction number %u (after transaction %u)", number, before);
    if (ended == 2) qvsrvLogLine(server, "Transaction Log break recorded (database at transaction %u)", number);
    qvsrvLogLine(server, "Continuing in new Transaction Log file");
  } else {
    if (entry->recordLength != 0) {
      *rolled = 1;
      if (!qvsrvRollForward(server, entry, number, &outOfSequence)) {
        qvttlCloseReader(entry->reader);
        qvttlFreeEntry(entry);
        return 0;
      }
    }
    uint32_t after = 0, to = 0;
    const uint32_t at = qvtCurrentVersion(database);
    if (entry->recordLength == 0 && !qvttlReaderStopped(entry->reader) &&
        qvttlReaderVersionSwitch(entry->reader, &after, &to) && after == at) {
      // The log ends with a linked jump right after the database's last
      // transaction: the database takes the number the log goes on from,
      // or its next commit would be logged behind the jump.
      qvsrvLogLine(server, "Transaction number set to %u (after transaction %u)", to, at);
      IOSetTransactionVersion(database->system, to);
    }
    if (server->rollForwardLimit == -1 && !outOfSequence &&
        !reachedTheEnd(server, entry, qvtCurrentVersion(database))) {
      qvttlCloseReader(entry->reader);
      qvttlFreeEntry(entry);
      return 0;
    }
  }
  const int newFile = server->rollForwardLimit != -1 || outOfSequence ? 1 : 0;
  uint32_t truncation = 0;
  int result = qvtResumeTransactionLog(database, entry, 0, &truncation, newFile) ? 1 : 0;
  if (truncation != 0) {
    if (result) {
      qvsrvLogLine(server, "Read error in Transaction Log - truncating after transaction %u", truncation);
    } else {
      qvsrvLogLine(server, "Read error after transaction %u: %s", truncation, qvttlLogErrorText(writer, &severity));
      if (severity < 2) {
        result = 1;
        if (server->transactionLogging) qvsrvLogLine(server, "Continuing in new Transaction Log file");
      }
    }
  }
  qvttlFreeEntry(entry);
  return result;
}

}  // namespace

int qvsrvMoveOldLogFiles(const char* folder, const char* stamp, char* moved, unsigned size) {
  moved[0] = 0;
  std::vector<std::string> names;
  KSFDirectory* listing = ksfOpenDirectory(folder);
  if (!listing) return 0;
  while (ksfNextEntry(listing, "*")) {
    char name[256];
    ksfEntryName(listing, 0, name);
    if (strcmp(name, ".lock") == 0 || strncmp(name, kMovedPrefix, strlen(kMovedPrefix)) == 0) continue;
    names.emplace_back(name);
  }
  ksfCloseDirectory(listing);
  if (names.empty()) return 1;
  std::string target = std::string(folder) + "/" + kMovedPrefix + stamp;
  for (int n = 1; ksfExists(target.c_str()); n++)
    target = std::string(folder) + "/" + kMovedPrefix + stamp + "." + std::to_string(n);
  if (target.size() >= size || !ksfMakeDirectory(target.c_str())) return 0;
  for (const std::string& name : names) {
    const std::string from = std::string(folder) + "/" + name;
    const std::string to = target + "/" + name;
    if (rename(from.c_str(), to.c_str()) != 0) return 0;
  }
  // The moves are made durable before a new log begins beside them.
  if (!ksfSyncDirectory(target.c_str()) || !ksfSyncDirectory(folder)) return 0;
  memcpy(moved, target.c_str(), target.size() + 1);
  return 1;
}

int qvsrvStartTransactionLog(QVServer* server, int fresh) {
  FolderName folder;
  folder.text = QVCommonTransactionLogDirectory(server->name);
  const int prepared = fresh ? prepareFresh(server, folder.text) : lockFolder(server, folder.text, 0);
  if (!prepared) return 0;
  QVTDatabase* database = server->database;
  // -transaction sets the number before the writer exists: the writer then
  // links the log across the jump (continueLog).
  const uint32_t before = qvtCurrentVersion(database);
  if (qvsrvSettings.transactionNumber != -1 && qvsrvSettings.transactionNumber != 0 &&
      !qvtSetVersion(database, uint32_t(qvsrvSettings.transactionNumber)))
    qvsrvLogLine(server, "The transaction log's new generation was refused; the next commit starts it");
  qvtSetLogLimit(database, uint32_t(server->transactionLogLimit));
  qvtSetSyncCommit(database, server->transactionLogging ? 0 : 1);
  if (!qvtCreateTransactionLog(database, server->hostName, folder.text, server->path, QVSRV_VERSION_NUMBER,
                               fresh)) {
    qvsrvLogLine(server, "Could not create Transaction Log writer (%s)", folder.text);
    return 0;
  }
  int rolled = 0;
  const int result = fresh ? 1 : continueLog(server, database, before, &rolled);
  if (!result) {
    qvsrvLogLine(server, "Transaction Log handling failed");
    return 0;
  }
  IOSyncSystem(database->system);
  if (!server->transactionLogging) {
    QVTTransactionLog* writer = qvtDetachTransactionLog(database, nullptr, 1);
    qvttlCloseLog(writer);
    qvsrvLogLine(server, "Transaction Log disabled");
  } else if (rolled) {
    qvsrvLogLine(server, "Transaction Log enabled in %s", qvttlLogCurrentDirectory(qvtTransactionLog(database)));
  }
  return 1;
}
