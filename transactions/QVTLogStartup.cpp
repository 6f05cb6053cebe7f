#include "QVTLogStartup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSDiagnostics.h"
#include "KSFile.h"
#include "KSZone.h"
#include "QVTLogLookup.h"

namespace {

// The largest phase context a log writer is given (8-byte offset and a
// generation name); the storage system's is 32 bytes.
constexpr uint32_t kPhaseContextLimit = 58;
constexpr uint32_t kPhaseContextExpected = 33;

void say(char** message, const std::string& text) {
  if (message) *message = ksZoneStrdup(nullptr, text.c_str());
}

bool isNullId(const uint32_t id[3]) { return id[0] == 0 && id[1] == 0 && id[2] == 0; }

// The log can be read and written with the writer's cipher: neither is
// enciphered, or both under the same key.
bool keyFits(const QVTTransactionLog* log, const QVTTransactionLogReader* reader) {
  const uint32_t keyId = qvttlReaderKeyId(reader);
  if (!log->cipher) return keyId == 0;
  return kscCipherKeyId(log->cipher) == keyId;
}

// Drops an input pushed for a "%08u.sql" file, back to the main log.
void dropPushedInputs(QVTTransactionLogReader* r) {
  while (r->current && r->current != r->mainInput) {
    QVTLogInput* top = r->current;
    r->current = top->below;
    if (top->stream) r->ops->close(top->stream);
    delete top;
  }
}

// The entry at the transaction the phase context names, when it is the
// database's own last transaction; null otherwise (the caller looks it up).
QVTLogReaderEntry* atPhaseContext(QVTTransactionLogReader* r, uint64_t offset, uint32_t number) {
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  if (!e) return nullptr;
  int ok = qvttlReadEntry(e, 0);
  if (ok && e->recordLength == 0 && !r->stopped && r->errorCode == 0) ok = qvttlReadEntry(e, 0);
  if (ok && offset != 0) {
    r->errorCode = QVTLogStatusCannotSeek;
    dropPushedInputs(r);
    QVTLogInput* in = r->mainInput;
    ok = in && in->stream && r->ops->seek && r->ops->seek(in->stream, offset);
    if (ok) {
      in->position.offset = offset;
      r->saved[2] = in->position;
      r->saved[1] = r->saved[2];
      // Only a "--Tran:" read at the offset may name the transaction.
      qvttlEmptyMark(&e->header);
      e->consumed = e->textSize = 0;
      ok = qvttlReadEntry(e, 0);
      if (ok) {
        r->committedMark = e->header;
        r->errorCode = 0;
        ok = e->header.fromTran && e->header.number == number;
      }
    }
  }
  if (!ok) {
    qvttlFreeEntry(e);
    return nullptr;
  }
  return e;
}

// The writer's marks from the reader (after the roll-forward, or at the
// log's real end).
void takeMarks(QVTTransactionLog* log, QVTLogReaderEntry* e) {
  QVTTransactionLogReader* r = e->reader;
  log->transactionInFile = r->mainInput && r->mainInput->firstFromTran ? 1 : 0;
  if (r->mainInput) log->firstMark = r->mainInput->firstMark;
  log->lastMark = r->saved[2].offset != 0 ? r->committedMark : e->header;
}

void setGeneration(QVTTransactionLog* log, const char* name, bool ownsOld) {
  if (ownsOld) ksZoneFree(nullptr, log->generation);
  log->generation = ksZoneStrdup(nullptr, name);
}

std::string mainPath(const QVTTransactionLog* log) {
  return std::string(log->directory) + "/" + log->generation + "/" + QVTLogMainName;
}

// Not opened to append: the writer writes at its own end, ahead of which it
// keeps zeros (QVTLogWriter.h); the caller places the descriptor at the end.
void openForAppending(QVTTransactionLog* log) {
  const std::string path = mainPath(log);
  qvttlCloseSyncDescriptor(log);
  log->mainLog = ksfOpenCreate(path.c_str(), 0, 1, 0);
  ksAssert(log->mainLog >= 0, "Cannot open transaction log %s: %s", path.c_str(), strerror(errno));
  log->indexHeader[1] = 0;  // read again before the next index entry
}

// Cuts the continued generation at offset and its index after the last
// transaction kept (number t). The cut is synced, file then folder, before
// the caller appends: a crash after the first new transaction must not
// bring back the old tail behind it.
void cutTail(QVTTransactionLog* log, uint64_t offset, uint32_t t) {
  const std::string folder = std::string(log->directory) + "/" + log->generation;
  if (!ksfTruncate(log->mainLog, int64_t(offset)) || !ksfSync(log->mainLog))
    ksBugCheck("Cannot truncate transaction log (%s) (%d)", log->generation, errno);
  uint64_t header[2], lastPosition, lastNumber;
  if (qvttlReadIndexFile(log->directory, log->generation, header, &lastPosition, &lastNumber) &&
      lastNumber > t) {
    // Entries for numbers up to t stay: those transactions remain.
    const uint64_t kept = t >= header[0] ? (t - header[0]) / header[1] + 1 : 0;
    const std::string path = folder + "/" + QVTLogIndexName;
    const int index = ksfOpenAppend(path.c_str());
    if (index < 0 || !ksfTruncate(index, int64_t(QVTLogIndexHeaderSize + QVTLogIndexEntrySize * kept)) ||
        !ksfSync(index) || !ksfClose(index))
      ksBugCheck("Cannot truncate index file (%s) (%d)", log->generation, errno);
  }
  if (!ksfSyncDirectory(folder.c_str())) ksBugCheck("Cannot sync transaction log (%s) (%d)", log->generation, errno);
}

// --- A rotation that did not finish ----------------------------------------------------------
// A generation is started whole before the old file's "--Cont:" names it
// (QVTLogWriter.cpp). A crash on the way leaves the newest generation
// without its file or its whole header, or whole but holding nothing while
// the file it continues has no "--Cont:" naming it. Neither holds a
// transaction and nothing names it, so it is removed, and the old file's
// unfinished tail (end records, or text past its last whole transaction
// whose sync had not returned) is cut: the old file is the log's end again
// and is continued, never left behind a break in the chain.

constexpr uint32_t kHeaderReadLimit = 16384;  // "--Vers:", "--Form:", "--DbId:" and "--Prev:" fit

struct GenerationHeader {
  bool whole = false;  // "--Vers:" ... "--Prev:" all there
  uint64_t end = 0;    // the offset after "--Prev:"
  uint64_t size = 0;   // of the file
  std::string previous;  // the "--Form:" name, empty when none
};

GenerationHeader readHeader(const std::string& path) {
  GenerationHeader header;
  const int descriptor = ksfOpen(path.c_str(), 1, 0);
  if (descriptor < 0) return header;
  const int64_t size = ksfFileSize(descriptor);
  std::string bytes(size_t(std::min<int64_t>(std::max<int64_t>(size, 0), kHeaderReadLimit)), '\0');
  const bool read = ksfRead(descriptor, bytes.data(), int64_t(bytes.size())) == int64_t(bytes.size());
  ksfClose(descriptor);
  if (!read) return header;
  header.size = uint64_t(size);
  size_t at = 0;
  for (bool first = true; at + 4 <= bytes.size(); first = false) {
    const uint32_t word = load_be32(reinterpret_cast<const uint8_t*>(bytes.data() + at));
    const uint32_t length = word & QVTLogLengthMask;
    if (!(word & QVTLogControlBit) || length < QVTLogTagLength || length > bytes.size() - at - 4) break;
    const std::string text = bytes.substr(at + 4, length);
    const std::string tag = text.substr(0, QVTLogTagLength);
    at += 4 + length;
    if (first != (tag == "\n--Vers: ")) break;
    if (tag == "\n--Prev: ") {
      header.whole = true;
      header.end = at;
      break;
    }
    if (tag == "\n--Form: " && text.back() == '\n')
      header.previous = text.substr(QVTLogTagLength, length - QVTLogTagLength - 1);
    else if (tag != "\n--Vers: " && tag != "\n--DbId: ")
      break;
  }
  return header;
}

// Reads generation's file to its end without following "--Cont:". True when
// it ends with "--Cont:" naming next; otherwise *cut is the end of its last
// whole transaction (or header) and *damaged tells whether anything follows.
bool continuesInto(const QVTTransactionLog* log, const std::string& generation, const std::string& next,
                   uint64_t* cut, bool* damaged) {
  static const uint32_t none[3] = {0, 0, 0};
  QVTTransactionLogReader* r = qvttlNewReader(none, log->directory, generation.c_str(), nullptr);
  if (!r) return false;
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  bool ok = e && qvttlReadEntry(e, 0);
  if (ok && e->recordLength == 0 && !r->stopped && r->errorCode == 0 && !r->continuationSeen) ok = qvttlReadEntry(e, 0);
  if (ok) {
    positionViaIndex(e, QVTLogOldest);
    while (ok && e->recordLength != 0) ok = qvttlSkipTransaction(e) && qvttlReadEntry(e, 0);
  }
  const bool continues = r->continuationSeen && r->continuationText == next;
  *cut = r->saved[2].offset;
  *damaged = !ok || r->errorCode != 0;
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
  return continues;
}

bool removeGeneration(const QVTTransactionLog* log, const std::string& name) {
  const std::string folder = std::string(log->directory) + "/" + name;
  ksLogMessage("Removing the unfinished transaction log generation %s", folder.c_str());
  return ksfRemoveDirectory(folder.c_str(), 1, 1) && ksfSyncDirectory(log->directory);
}

void finishRotation(const QVTTransactionLog* log) {
  const std::vector<std::string> names = qvttlGenerationFolders(log->directory);
  if (names.empty()) return;
  const std::string& newest = names.back();
  const std::string folder = std::string(log->directory) + "/" + newest;
  const GenerationHeader header = readHeader(folder + "/" + QVTLogMainName);
  if (!header.whole) {
    if (!removeGeneration(log, newest)) ksBugCheck("Cannot remove transaction log generation (%s)", folder.c_str());
    return;
  }
  // Anything past the header was written after the old file was ended.
  if (header.size != header.end || header.previous.empty() || names.size() < 2 ||
      names[names.size() - 2] != header.previous)
    return;
  uint64_t cut = 0;
  bool damaged = false;
  if (continuesInto(log, header.previous, newest, &cut, &damaged)) return;
  if (!removeGeneration(log, newest)) ksBugCheck("Cannot remove transaction log generation (%s)", folder.c_str());
  if (!damaged || cut == 0) return;
  const std::string previous = std::string(log->directory) + "/" + header.previous;
  const std::string path = previous + "/" + QVTLogMainName;
  const int descriptor = ksfOpenAppend(path.c_str());
  if (descriptor < 0 || !ksfTruncate(descriptor, int64_t(cut)) || !ksfSync(descriptor) || !ksfClose(descriptor))
    ksBugCheck("Cannot truncate transaction log (%s) (%d)", header.previous.c_str(), errno);
}

}  // namespace

int qvttlLockDirectory(const char* directory, int clear, char** message) {
  if (message) *message = nullptr;
  if (!directory) {
    say(message, "No TransactionLogs directory");
    return 0;
  }
  if (!ksfIsWritableDirectory(directory) && !ksfMakeDirectory(directory)) {
    say(message, "Could not open/create Transaction Log directory (" + std::string(directory) + ")");
    return 0;
  }
  const std::string lockPath = std::string(directory) + "/" + QVTLogLockName;
  const int descriptor = ksfOpen(lockPath.c_str(), 0, 1);
  if (descriptor < 0) {
    say(message, "Could not obtain lock in " + std::string(directory));
    return 0;
  }
  char* lockMessage = nullptr;
  if (!ksfLockFile(descriptor, 0, &lockMessage)) {
    say(message, "Server using " + std::string(directory) + " is already running. " + (lockMessage ? lockMessage : ""));
    ksZoneFree(nullptr, lockMessage);
    ksfClose(descriptor);
    return 0;
  }
  // The descriptor stays open: the lock lasts as long as the process.
  if (!clear) return 1;
  if (!ksfRemoveDirectory(directory, 1, 0)) {
    say(message, "Failed to clear Transaction Log directory: " + std::string(directory));
    return 0;
  }
  say(message, "Cleared Transaction Log directory: " + std::string(directory));
  return 1;
}

QVTLogReaderEntry* qvttlOpenForRollForward(QVTTransactionLog* log, const uint32_t identifier[3],
                                           const char* keyText, uint32_t* number, int usePhaseContext) {
  const uint32_t n = log->lastMark.number;
  *number = n;
  finishRotation(log);
  if (log->phaseContextSize > kPhaseContextLimit)
    ksBugCheck("Unexpected phaseContextLength (%u vs %u)", log->phaseContextSize, kPhaseContextExpected);
  static const uint32_t none[3] = {0, 0, 0};
  // A new database accepts any log.
  const uint32_t* id = n == 0 ? none : identifier;

  // The phase context comes from the database file: a name that is no
  // generation name is not used.
  uint64_t offset = 0;
  std::string name;
  if (log->phaseContext && log->phaseContextSize >= 8) {
    offset = load_be64(log->phaseContext);
    const char* text = reinterpret_cast<const char*>(log->phaseContext + 8);
    name.assign(text, strnlen(text, log->phaseContextSize - 8));
  }
  if (!usePhaseContext || !qvttlIsGenerationName(name.c_str())) name.clear();

  QVTTransactionLogReader* r =
      qvttlNewReader(id, log->directory, name.empty() ? nullptr : name.c_str(), keyText);
  if (!r) {
    log->errorCode = QVTLogStatusDirectoryNotFound;
    return nullptr;
  }
  QVTLogReaderEntry* e = name.empty() ? nullptr : atPhaseContext(r, offset, n);
  if (!e) e = qvttlFetchTransaction(r, n + 1);
  if (!e) {
    log->errorCode = QVTLogStatusNotInLog;
    qvttlCloseReader(r);
    return nullptr;
  }
  bool fits = keyFits(log, r) || e->recordLength == 0;
  uint32_t after = 0, to = 0;
  const bool switched = qvttlReaderVersionSwitch(r, &after, &to) && after == n && e->header.number == to + 1;
  if (fits && (e->header.number == n + 1 || switched)) return e;
  if (fits && e->header.number == n && qvttlSkipTransaction(e) && qvttlReadEntry(e, 1)) return e;
  log->errorCode = QVTLogStatusNotInLog;
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
  return nullptr;
}

namespace {

// A generation that cannot be started now (a full disk) is started by the
// first commit; the writer's error code says so meanwhile.
void startIfClosed(QVTTransactionLog* log) {
  if (log->mainLog < 0 && !qvttlStartLogFile(log, nullptr))
    ksLogMessage("Transaction log: no new generation could be started; the first commit tries again");
}

}  // namespace

int qvttlResumeLog(QVTTransactionLog* log, QVTLogReaderEntry* e, int force, uint32_t* truncation,
                   int discontinue) {
  if (truncation) *truncation = 0;
  // The writer is copied and restored below: no duplicate may be copied.
  qvttlCloseSyncDescriptor(log);
  if (!e) {
    startIfClosed(log);
    return 1;
  }
  QVTTransactionLogReader* r = e->reader;
  const bool readerNull = isNullId(r->identifier);
  if (!readerNull && !isNullId(log->identifier) && memcmp(r->identifier, log->identifier, 12) != 0) return 0;
  if (!readerNull) qvttlCopyId(log->identifier, r->identifier);
  takeMarks(log, e);
  if (!keyFits(log, r)) discontinue = 1;

  // Discontinuing: the old log is followed to its real end, ended there
  // with "--Stop:", and the writer then goes on from the copy kept here,
  // whose marks are the database's.
  QVTTransactionLog kept{};
  if (discontinue) {
    kept = *log;
    qvttlSeekEnd(e);
    takeMarks(log, e);
  }

  int result = 1;
  if (!r->stopped && r->saved[2].offset != 0) {
    const QVTLogPosition& p2 = r->saved[2];
    const QVTLogInput* in = r->mainInput;
    const bool atEnd = in && !in->reset && strcmp(p2.generation, in->position.generation) == 0 &&
                       p2.offset == in->position.offset;
    const uint32_t t = atEnd ? 0 : r->committedMark.number;
    if (truncation) *truncation = t;
    if (!force && t == 0) {
      setGeneration(log, p2.generation, !discontinue);
      openForAppending(log);
      log->errorCode = 0;
      // The zeros a writer kept ahead of its end, which a crash left: cut
      // as a tail is, so that the next record follows the last one.
      if (uint64_t(ksfFileSize(log->mainLog)) > p2.offset) cutTail(log, p2.offset, r->committedMark.number);
    } else {
      log->errorCode = uint32_t(r->errorCode);
      // Damage the reader did not take as final lies in the tail of a file
      // nobody ended: bytes a crash left unfinished past the last sync (a
      // record torn inside, a sector that never reached the disk). Every
      // reported commit lies before them, so they are cut as an incomplete
      // transaction is; left in place, the chain would stop there for every
      // later roll-forward.
      const bool unfinishedTail =
          r->errorCode == QVTLogStatusIncomplete || (r->errorCode == QVTLogStatusCorrupted && !r->damaged);
      if (!force && !unfinishedTail) {
        result = 0;
      } else {
        setGeneration(log, p2.generation, !discontinue);
        openForAppending(log);
        cutTail(log, p2.offset, t);
      }
    }
    log->physical = log->mainLog >= 0 ? uint64_t(ksfFileSize(log->mainLog)) : 0;
    log->allocated = log->physical;
    log->noChunks = 0;
    if (log->mainLog >= 0 && !ksfSeek(log->mainLog, int64_t(log->physical)))
      ksBugCheck("Cannot position transaction log (%s) (%d)", log->generation, errno);
    log->logical = r->committedPosition != 0 ? r->committedPosition : log->physical;
  }
  qvttlCloseReader(r);
  e->reader = nullptr;

  if (discontinue) {
    qvttlCloseLogFile(log, 1);
    if (log->generation != kept.generation) ksZoneFree(nullptr, log->generation);
    *log = kept;
    log->mainLog = -1;
    log->indexFile = -1;
  }
  startIfClosed(log);
  return result;
}

int qvttlEndChain(QVTTransactionLog* log, const uint32_t identifier[3], const char* keyText, uint32_t before,
                  uint32_t number) {
  if (log->mainLog >= 0 || log->failed) return 0;
  QVTTransactionLogReader* r = qvttlNewReader(identifier, log->directory, nullptr, keyText);
  if (!r) return 0;
  QVTLogReaderEntry* e = qvttlFetchTransaction(r, 0);
  if (e) qvttlSeekEnd(e);
  // A chain already stopped has nothing to end; one whose end is damaged
  // (beyond a tail a crash left unfinished, which is cut) or written under
  // another key is left as it is.
  const bool endable = e && !r->stopped && r->saved[2].offset != 0 && keyFits(log, r) &&
                       (r->errorCode == 0 || r->errorCode == QVTLogStatusIncomplete);
  if (!endable) {
    qvttlFreeEntry(e);
    qvttlCloseReader(r);
    return 0;
  }
  const QVTTransactionLog kept = *log;
  uint32_t truncation = 0;
  const int resumed = qvttlResumeLog(log, e, 0, &truncation, 0);
  qvttlFreeEntry(e);
  if (!resumed || log->mainLog < 0) {
    qvttlCloseSyncDescriptor(log);
    if (log->mainLog >= 0 && !ksfClose(log->mainLog)) ksLogMessage("Cannot close log file (%s)", log->generation);
    if (log->generation != kept.generation) ksZoneFree(nullptr, log->generation);
    *log = kept;
    log->newestGeneration[0] = 0;  // a generation may have been started meanwhile: listed again
    return 0;
  }
  if (log->lastMark.number == before) return qvttlWriteSetVersion(log, number) ? 1 : 2;
  qvttlWriteBreak(log, number);
  return 2;
}

std::string qvttlUnreachedGeneration(QVTLogReaderEntry* e, uint32_t* last) {
  *last = 0;
  QVTTransactionLogReader* r = e ? e->reader : nullptr;
  if (!r) return std::string();
  QVTLogStatusList* list = qvttlListDirectories(nullptr, r->directory.c_str(), 0, 0);
  std::string found;
  for (const QVTLogStatus& s : list ? list->statuses : std::vector<QVTLogStatus>()) {
    const bool same = isNullId(r->identifier) || memcmp(s.identifier, r->identifier, 12) == 0;
    if (same && s.directoryName > r->generation && s.firstNumber != 0) {
      found = s.directoryName;
      *last = s.lastNumber;
      break;
    }
  }
  qvttlFreeStatusList(list);
  return found;
}

const char* qvttlLogErrorText(const QVTTransactionLog* log, int32_t* severity) {
  if (log->errorCode == 0) {
    if (severity) *severity = 0;
    return nullptr;
  }
  return qvttlStatusText(int32_t(log->errorCode), severity);
}
