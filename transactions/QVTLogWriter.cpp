#include "QVTLogWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSDiagnostics.h"
#include "KSFile.h"
#include "KSLineRecord.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTLogReader.h"

// A memory block carries 65 532 bytes of text behind its link; the link is
// a native pointer here, so the block is 4 bytes larger than the 65 536 the
// text arithmetic counts. Nothing stored changes.
struct QVTLogBlock {
  QVTLogBlock* next;
  uint8_t text[QVTLogBlockText];
};

struct QVTLogTextCursor {
  QVTTransactionLogFile* text;
  int descriptor;
  QVTLogBlock* block;
  uint32_t offset;  // within the block's text
  uint32_t consumed;
};

namespace {

int hostOpenCreate(const char* path) { return ksfOpen(path, 0, 1); }
int hostOpenRead(const char* path) { return ksfOpen(path, 1, 0); }
int64_t hostSize(int descriptor) { return ksfFileSize(descriptor); }

const QVTLogFileCalls hostCalls = {hostOpenCreate,   ksfOpenAppend, hostOpenRead, ksfWrite,        ksfRead,
                                   hostSize,         ksfSync,       ksfClose,     ksfRename,       ksfMakeDirectory,
                                   ksfSyncDirectory, ksfRemoveFile, ksfExists,    qvttlCutLogFile, qvttlDuplicateLogFile,
                                   qvttlWriteLogFileAt};
const QVTLogFileCalls* calls = &hostCalls;

char* copyText(const char* text) {
  if (!text) return nullptr;
  const size_t length = strlen(text);
  auto* copy = static_cast<char*>(ksZoneMalloc(nullptr, length + 1));
  memcpy(copy, text, length + 1);
  return copy;
}

std::string path2(const char* directory, const std::string& name) { return std::string(directory) + "/" + name; }
std::string path3(const QVTTransactionLog* log, const std::string& name) {
  return std::string(log->directory) + "/" + log->generation + "/" + name;
}

// perror of what failed, then the fatal end.
[[noreturn]] void terminated(const std::string& message) {
  perror(message.c_str());
  ksBugCheck("Quernvale terminated");
}

// --- The main log and the index -----------------------------------------------------------

// Zeros written ahead of the writer's end: a chunk (chunkSize), less near
// the log limit (the file never grows past what the limit lets it reach),
// and none under a sixteenth of a chunk (the record is then appended).
constexpr uint32_t kChunk = 1u << 20;

// Makes room for count bytes at the writer's end with a chunk of zeros,
// not synced: it rides on the next commit's sync, since a sync of its own
// could report, and so take from the batch's sync, a failed write-back of
// the batch's records. A chunk that cannot be written is cut off again and
// the record is appended: a full disk refuses no commit that fits.
void makeRoom(QVTTransactionLog* log, size_t count) {
  if (log->noChunks || log->physical + count <= log->allocated) return;
  const uint64_t room = log->logLimit > log->logical ? log->logLimit - log->logical : 0;
  const uint64_t end = log->physical + std::min<uint64_t>(log->chunkSize, room);
  if (end < log->physical + count || end < log->allocated + log->chunkSize / 16) return;
  static const uint8_t zeros[64 << 10] = {};
  for (uint64_t at = log->allocated; at < end;) {
    const int64_t piece = int64_t(std::min<uint64_t>(sizeof zeros, end - at));
    if (calls->writeAt(log->mainLog, zeros, piece, int64_t(at)) != piece) {
      ksLogMessage("Transaction log (%s): no room for zeros ahead (%d): records are appended", log->generation,
                   errno);
      log->noChunks = 1;
      if (!calls->cut(log->mainLog, int64_t(log->allocated))) log->allocated = uint64_t(calls->size(log->mainLog));
      return;
    }
    at += uint64_t(piece);
  }
  log->allocated = end;
}

// False when the bytes did not all reach the file: the caller cuts it back.
// With zeros ahead, the bytes after the first length word go first: a
// reader following the log that sees the word finds every byte it promises.
// ahead: a record that may take a chunk (not end records, which close the file).
bool writeMain(QVTTransactionLog* log, const void* bytes, size_t count, bool ahead = true) {
  if (!calls->writeAt) {
    if (calls->write(log->mainLog, bytes, int64_t(count)) != int64_t(count)) return false;
    log->physical += count;
    return true;
  }
  if (ahead) makeRoom(log, count);
  const auto* from = static_cast<const uint8_t*>(bytes);
  const int64_t word = int64_t(std::min<size_t>(count, 4)), rest = int64_t(count) - word;
  const int64_t at = int64_t(log->physical);
  if ((rest && calls->writeAt(log->mainLog, from + word, rest, at + word) != rest) ||
      calls->writeAt(log->mainLog, from, word, at) != word)
    return false;
  log->physical += count;
  log->allocated = std::max(log->allocated, log->physical);
  return true;
}

// The zeros ahead of the writer's end are cut off and the cut synced, so
// that the file ends at its last record (before end records, or when it is
// closed without them). False when the cut or its sync failed.
bool cutZeros(QVTTransactionLog* log) {
  if (log->mainLog < 0 || log->allocated <= log->physical) return true;
  if (!calls->cut(log->mainLog, int64_t(log->physical)) || !calls->sync(log->mainLog)) return false;
  log->allocated = log->physical;
  return true;
}

// A write under a commit failed and the log cannot be trusted to end where
// it should: it fails, taking back the unsynced records of the batch (or,
// when there are none, everything from position on).
void failLog(QVTTransactionLog* log, uint64_t position) {
  if (!log->unsynced || log->batchFile != log->fileSerial) {
    log->batchStart = position;
    log->batchFile = log->fileSerial;
  }
  qvttlTakeBackCommits(log);
}

// Cuts the main log back to where a record that could not be written whole
// began, so that the next record follows the last whole one (the cut also
// places the descriptor there: no hole of zeros). A cut that fails fails
// the log. True when the log goes on.
bool cutBack(QVTTransactionLog* log, uint64_t physical, uint64_t logical) {
  ksLogMessage("Cannot write transaction log (%s) (%d): the commit is refused", log->generation, errno);
  if (!calls->cut(log->mainLog, int64_t(physical))) {
    failLog(log, physical);
    return false;
  }
  log->physical = log->allocated = physical;
  log->logical = logical;
  return true;
}

void appendRecord(std::string& out, const std::string& text, uint32_t control) {
  uint8_t word[4];
  store_be32(word, uint32_t(text.size()) | control);
  out.append(reinterpret_cast<const char*>(word), 4);
  out += text;
}

// A control record written to the main log just before its end records
// (no chunk: they cut the zeros); both positions advance.
bool writeControl(QVTTransactionLog* log, const std::string& text) {
  std::string out;
  appendRecord(out, text, QVTLogControlBit);
  if (!writeMain(log, out.data(), out.size(), false)) return false;
  log->logical += out.size();
  return true;
}

// The index only speeds up readers, which check it and do without a bad
// one: a write that fails removes it (it is started again at a later
// number), and never refuses a commit.
void dropIndex(QVTTransactionLog* log) {
  if (log->indexFile >= 0) calls->close(log->indexFile);
  log->indexFile = -1;
  const std::string path = path3(log, QVTLogIndexName);
  if (calls->exists(path.c_str()) && !calls->remove(path.c_str()))
    ksLogMessage("Cannot remove the index of %s", log->generation);
  log->indexHeader[0] = 0;
  log->indexHeader[1] = 0;
}

bool writeIndex(QVTTransactionLog* log, const void* bytes, size_t count) {
  if (calls->write(log->indexFile, bytes, int64_t(count)) == int64_t(count)) return true;
  ksLogMessage("Cannot write the index of %s (%d)", log->generation, errno);
  dropIndex(log);
  return false;
}

void setIndexAside(QVTTransactionLog* log) {
  if (log->indexFile >= 0 && !calls->close(log->indexFile)) ksBugCheck("Cannot close index file (%s)", log->generation);
  log->indexFile = -1;
  const std::string path = path3(log, QVTLogIndexName);
  if (!calls->rename(path.c_str(), (path + ".OLD").c_str())) {
    dropIndex(log);
    return;
  }
  log->indexHeader[0] = 0;
  log->indexHeader[1] = QVTLogIndexStep;
}

// Reads the current generation's index, if any, into the header, the last
// position and the last indexed number. An index that is not 16 + 8n bytes
// with n >= 1, or whose step is 0, is set aside as "index.OLD".
void readIndex(QVTTransactionLog* log) {
  log->indexHeader[0] = 0;
  log->indexHeader[1] = QVTLogIndexStep;
  const std::string path = path3(log, QVTLogIndexName);
  if (!calls->exists(path.c_str())) return;
  const int descriptor = calls->openRead(path.c_str());
  if (descriptor < 0) return;
  const int64_t size = calls->size(descriptor);
  uint8_t header[QVTLogIndexHeaderSize], entry[QVTLogIndexEntrySize];
  bool valid = size >= 24 && (size - 16) % 8 == 0 && calls->read(descriptor, header, 16) == 16;
  if (valid) {
    valid = load_be64(header + 8) != 0 && load_be64(header) % load_be64(header + 8) == 0;
    // The last entry: seek by reading through, the file is small.
    const uint64_t entries = uint64_t(size - 16) / 8;
    for (uint64_t i = 0; valid && i < entries; i++) valid = calls->read(descriptor, entry, 8) == 8;
    if (valid) {
      log->indexHeader[0] = load_be64(header);
      log->indexHeader[1] = load_be64(header + 8);
      log->indexPosition = load_be64(entry);
      log->lastIndexed = log->indexHeader[0] + (entries - 1) * log->indexHeader[1];
    }
  }
  calls->close(descriptor);
  if (!valid) setIndexAside(log);
}

void indexTransaction(QVTTransactionLog* log, uint64_t number, uint64_t position) {
  if (log->indexHeader[1] == 0) readIndex(log);
  if (number % log->indexHeader[1] != 0) return;
  // Checked again when it is opened: the file may have changed meanwhile.
  if (log->indexFile < 0) readIndex(log);
  const uint64_t step = log->indexHeader[1];
  // An index that cannot hold this number in its sequence (a damaged first
  // number, or a number that went backwards) is set aside and restarted.
  if (log->indexHeader[0] != 0 && (number <= log->lastIndexed || (number - log->lastIndexed) % step != 0))
    setIndexAside(log);
  if (log->indexFile < 0) {
    const std::string path = path3(log, QVTLogIndexName);
    const bool existed = calls->exists(path.c_str());
    log->indexFile = calls->openAppend(path.c_str());
    if (log->indexFile < 0 ||
        (!existed && !calls->syncDirectory((std::string(log->directory) + "/" + log->generation).c_str()))) {
      dropIndex(log);
      return;
    }
    if (calls->size(log->indexFile) == 0) {
      uint8_t header[QVTLogIndexHeaderSize];
      log->indexHeader[0] = number;
      store_be64(header, number);
      store_be64(header + 8, step);
      if (!writeIndex(log, header, sizeof header)) return;
      log->lastIndexed = number - step;
    }
  }
  uint8_t entry[QVTLogIndexEntrySize];
  for (log->lastIndexed += step; log->lastIndexed < number; log->lastIndexed += step) {
    store_be64(entry, log->indexPosition);
    if (!writeIndex(log, entry, sizeof entry)) return;
  }
  if (log->lastIndexed != number) ksBugCheck("Unexpected transaction number (%d)", int(number));
  log->indexPosition = position;
  store_be64(entry, position);
  (void)writeIndex(log, entry, sizeof entry);  // a failed write has dropped the index
}

void fillPhaseContext(QVTTransactionLog* log, uint64_t position) {
  if (!log->phaseContext) return;
  if (!qvttlFillPhaseContext(log->phaseContext, log->phaseContextSize, position, log->generation))
    ksBugCheck("Unexpected phaseContextLength (%u vs %u)", uint32_t(strlen(log->generation) + 8),
               log->phaseContextSize);
}

// --- One transaction's text ----------------------------------------------------------------

[[noreturn]] void failText(QVTTransactionLogFile* text) { terminated(std::string("Failed attempt to write to ") + text->filePath); }

// One spare block a thread: most transactions need one block, and a block
// this large comes from the system and goes back to it on every free, which
// costs more than the commit's write (the mapping, a page fault per page,
// and a TLB flush on every processor the process runs on). A transaction's
// blocks are made on its own thread, but group commit frees them on the
// batch's leader: those go to a few shared spares that the members take
// back on their next transaction.
struct SpareBlock {
  QVTLogBlock* block = nullptr;
  ~SpareBlock() { ksZoneFree(nullptr, block); }
};
thread_local SpareBlock spareBlock;

constexpr size_t kSharedSpares = 16;  // a batch of 16 committers, about 1 MiB
struct SharedSpares {
  std::mutex mutex;
  size_t count = 0;
  QVTLogBlock* blocks[kSharedSpares];
};
// Never destroyed: a thread may free its texts while the process ends.
SharedSpares& sharedSpares() {
  static SharedSpares* spares = new SharedSpares;
  return *spares;
}

QVTLogBlock* newBlock() {
  QVTLogBlock* block = spareBlock.block;
  spareBlock.block = nullptr;
  if (!block) {
    SharedSpares& shared = sharedSpares();
    std::lock_guard<std::mutex> guard(shared.mutex);
    if (shared.count) block = shared.blocks[--shared.count];
  }
  if (!block) block = static_cast<QVTLogBlock*>(ksZoneMalloc(nullptr, sizeof(QVTLogBlock)));
  block->next = nullptr;
  return block;
}

void freeBlock(QVTLogBlock* block) {
  if (!spareBlock.block) {
    spareBlock.block = block;
    return;
  }
  {
    SharedSpares& shared = sharedSpares();
    std::lock_guard<std::mutex> guard(shared.mutex);
    if (shared.count < kSharedSpares) {
      shared.blocks[shared.count++] = block;
      return;
    }
  }
  ksZoneFree(nullptr, block);
}

void freeBlocks(QVTTransactionLogFile* text) {
  for (QVTLogBlock *block = text->firstBlock, *next; block; block = next) {
    next = block->next;
    freeBlock(block);
  }
  text->firstBlock = text->lastBlock = nullptr;
  text->lastBlockUsed = 0;
}

template <typename Each>
void forEachBlock(const QVTTransactionLogFile* text, Each each) {
  for (QVTLogBlock* block = text->firstBlock; block; block = block->next)
    each(block->text, block == text->lastBlock ? text->lastBlockUsed : QVTLogBlockText);
}

void toMemory(QVTTransactionLogFile* text, const void* bytes, uint32_t count) {
  auto* from = static_cast<const uint8_t*>(bytes);
  while (count) {
    if (!text->lastBlock || text->lastBlockUsed == QVTLogBlockText) {
      QVTLogBlock* block = newBlock();
      (text->lastBlock ? text->lastBlock->next : text->firstBlock) = block;
      text->lastBlock = block;
      text->lastBlockUsed = 0;
    }
    const uint32_t piece = std::min(count, QVTLogBlockText - text->lastBlockUsed);
    memcpy(text->lastBlock->text + text->lastBlockUsed, from, piece);
    text->lastBlockUsed += piece;
    from += piece;
    count -= piece;
  }
}

// A spill file that cannot take the text (a full disk) fails the text:
// nothing more is kept, and its commit is refused (qvttlWriteCommit).
void textFailed(QVTTransactionLogFile* text) {
  if (!text->writeFailed) ksLogMessage("Cannot write log file %s (%d): the transaction cannot commit", text->filePath, errno);
  text->writeFailed = 1;
}

void toSpill(QVTTransactionLogFile* text, const void* bytes, uint32_t count) {
  if (text->writeFailed) return;
  if (calls->write(text->spill, bytes, count) != int64_t(count)) textFailed(text);
}

// Moves the text to "%08u.sql2" in the log folder; from here on every byte
// goes to the file.
void spill(QVTTransactionLogFile* text) {
  snprintf(text->filePath, sizeof text->filePath, "%s/%s", text->directory, qvttlSpillName(text->serial).c_str());
  text->spill = calls->openCreate(text->filePath);
  if (text->spill < 0) {
    // The text stays in memory, failed: nothing more is added to it.
    textFailed(text);
    return;
  }
  forEachBlock(text, [&](const uint8_t* bytes, uint32_t count) { toSpill(text, bytes, count); });
  freeBlocks(text);
}

// Makes room for a record of size bytes (word included): spills when it
// would take the text past the memory limit.
void placeRecord(QVTTransactionLogFile* text, uint32_t size) {
  const uint64_t after = uint64_t(text->textSize) + size;
  if (text->spill < 0 && !text->writeFailed && after > text->memoryLimit) spill(text);
  text->textSize = uint32_t(after);
  text->hasData = 1;
}

void appendBytes(QVTTransactionLogFile* text, const void* bytes, uint32_t count) {
  if (text->writeFailed) return;
  if (text->spill >= 0)
    toSpill(text, bytes, count);
  else
    toMemory(text, bytes, count);
}

void appendWord(QVTTransactionLogFile* text, uint32_t word) {
  uint8_t bytes[4];
  store_be32(bytes, word);
  appendBytes(text, bytes, 4);
}

void requireNoOpenRecord(QVTTransactionLogFile* text) {
  if (text->remaining) failText(text);
}

int32_t firstIdentifierWord(const QVTTransactionLog* log) { return int32_t(log->identifier[0]); }

void flushCipherBlock(QVTTransactionLogFile* text) {
  kscEncipherCounter(text->cipher, uint32_t(text->identifierWord), &text->blockNumber, text->blockBuffer,
                     text->blockBuffer, text->blockUsed);
  appendBytes(text, text->blockBuffer, text->blockUsed);
  text->blockUsed = 0;
}

// Every read-write transaction has a text from its begin: a line record
// (KSLineRecord.h) holding the text and its copy of the log's folder, so
// that threads beginning and ending at once neither share its lines nor
// meet on the zone's mutex (the record is too large for the zone's thread
// caches).
thread_local KSLineRecordSpare tSpareText;

size_t textBytes(size_t directoryLength) { return sizeof(QVTTransactionLogFile) + directoryLength + 1; }

void freeText(QVTTransactionLogFile* text) {
  freeBlocks(text);
  ksZoneFree(nullptr, text->blockBuffer);
  ksFreeLineRecord(&tSpareText, text, textBytes(strlen(text->directory)));
}

std::string sessionOf(const QVTTransactionLogFile* text) {
  return qvttlSessionText(text->catalog, text->schema, text->user, text->zone);
}

// --- Committing -------------------------------------------------------------------------

bool startLogFile(QVTTransactionLog* log, const char* time, const uint32_t* switchTo = nullptr);

// A spill file whose commit was refused goes, under whichever name it has.
void dropSpill(QVTTransactionLogFile* text, const std::string& renamed) {
  if (text->spill >= 0) calls->close(text->spill);
  text->spill = -1;
  const char* path = renamed.empty() ? text->filePath : renamed.c_str();
  if (path[0] && calls->exists(path) && !calls->remove(path)) ksLogMessage("Cannot remove log file (%s)", path);
  text->filePath[0] = 0;
}

// Copies text into size bytes, cut to fit, terminated: snprintf's "%s"
// without its cost at every commit.
template <size_t size>
void copyCut(char (&to)[size], const char* text) {
  const size_t length = strnlen(text, size - 1);
  memcpy(to, text, length);
  to[length] = 0;
}

// Writes one committed transaction: false when the log could not take it
// (the commit is refused; the main log is cut back to its last whole
// record, or the log failed). *position: its "--Tran:" record.
bool writeTransaction(QVTTransactionLog* log, QVTTransactionLogFile* text, uint32_t number, const char* timeText,
                      uint64_t* position) {
  char time[QVTLogTimeTextSize];
  copyCut(time, timeText);
  if (char* blank = strchr(time, ' ')) *blank = '-';
  const std::string session = sessionOf(text);
  const bool spilled = text->spill >= 0;
  const std::string fileText = spilled ? qvttlFileText(number) : std::string();
  log->fileRecordLength = uint32_t(fileText.size());
  const uint32_t following = spilled ? uint32_t(fileText.size() + 4) : text->textSize;
  const uint64_t extra = spilled ? text->textSize : 0;
  auto tranText = [&] {
    std::string tran =
        qvttlTranText(number, time, text->serial, text->textSize, following, log->logical, extra, session.c_str());
    log->headerRecordLength = uint32_t(tran.size());
    return tran;
  };
  auto bytesOf = [&](const std::string& tran) { return uint64_t(following) + extra + tran.size() + 4; };

  // The generation is decided and "--DbId:" placed before "--Tran:" is
  // formatted for good: both move the logical position its end position
  // counts from.
  std::string tran = tranText();
  const uint64_t tranLogical = log->logical;
  bool started = false;
  if (log->mainLog < 0 ||
      (log->transactionInFile && !(log->logLimit > log->logical + bytesOf(tran) + log->continuationLength))) {
    if (!startLogFile(log, time)) {
      dropSpill(text, std::string());
      return false;
    }
    started = true;
  }

  if (spilled) {
    // The spill file's bytes, then its new name, reach the disk before any
    // record names it: after a crash "--File:" never leads to a missing or
    // partial file. A step that fails refuses the commit before the main
    // log holds anything of it.
    const std::string target = path3(log, qvttlTransactionFileName(number));
    if (!calls->sync(text->spill) || !calls->close(text->spill)) {
      ksLogMessage("Cannot sync log file (%s) (%d): the commit is refused", text->filePath, errno);
      dropSpill(text, std::string());
      return false;
    }
    text->spill = -1;
    if (!calls->rename(text->filePath, target.c_str()) ||
        !calls->syncDirectory((std::string(log->directory) + "/" + log->generation).c_str())) {
      ksLogMessage("Cannot move log file (%s to %s) (%d): the commit is refused", text->filePath, target.c_str(), errno);
      dropSpill(text, calls->exists(target.c_str()) ? target : std::string());
      return false;
    }
    text->filePath[0] = 0;
  }

  // Everything of this commit goes in one write, so that a failure cuts it
  // back to startPhysical whole.
  const uint64_t startPhysical = log->physical, startLogical = log->logical;
  std::string out;
  out.reserve(tran.size() + 4 + following + (log->lastMark.number == 0 ? 256 : 0));
  if (log->lastMark.number == 0) {
    appendRecord(out, qvttlDbIdText(log->identifier, log->databaseName, log->hostName, kscCipherKeyId(log->cipher)),
                 QVTLogControlBit);
    log->logical += out.size();
  }
  // Formatted again only after a new file or "--DbId:" (which move the
  // position it counts from).
  if (started || log->logical != tranLogical) tran = tranText();
  const uint64_t transactionBytes = bytesOf(tran);
  *position = startPhysical + out.size();
  appendRecord(out, tran, QVTLogControlBit);
  if (spilled)
    appendRecord(out, fileText, QVTLogControlBit);
  else
    forEachBlock(text, [&](const uint8_t* bytes, uint32_t count) { out.append(reinterpret_cast<const char*>(bytes), count); });
  if (!writeMain(log, out.data(), out.size())) {
    // The spill file renamed into the generation is named by nothing now.
    if (spilled) dropSpill(text, path3(log, qvttlTransactionFileName(number)));
    cutBack(log, startPhysical, startLogical);
    return false;
  }

  QVTLogMark& mark = log->firstMark.number != 0 && log->transactionInFile ? log->lastMark : log->firstMark;
  mark.number = number;
  mark.fromTran = 0;
  copyCut(mark.time, time);
  copyCut(mark.session, session.c_str());
  if (&mark == &log->firstMark) log->lastMark = log->firstMark;
  log->transactionInFile = 1;
  fillPhaseContext(log, *position);
  indexTransaction(log, log->lastMark.number, *position);
  log->logical += transactionBytes;
  return true;
}

}  // namespace

void qvttlSetFileCalls(const QVTLogFileCalls* fileCalls) { calls = fileCalls ? fileCalls : &hostCalls; }

// --- The writer ---------------------------------------------------------------------------

QVTTransactionLog* qvttlOpenLog(const uint32_t identifier[3], const char* databasePath, const char* hostName,
                                const char* versionText, uint32_t lastNumber, uint8_t* phaseContext,
                                uint32_t phaseContextSize, KSCipher* cipher, const char* directory, int openNow,
                                uint64_t logLimit) {
  if (!directory || !ksfIsWritableDirectory(directory)) return nullptr;
  auto* log = static_cast<QVTTransactionLog*>(ksZoneCalloc(nullptr, 1, sizeof(QVTTransactionLog)));
  qvttlCopyId(log->identifier, identifier);
  log->databaseName = databasePath ? ksfBaseName(databasePath, ".qv") : nullptr;
  log->hostName = copyText(hostName);
  log->versionText = copyText(versionText ? versionText : "");
  log->cipher = cipher;
  const std::string main = path2(directory, QVTLogMainName);
  log->directory = ksfIsFileOrBlockDevice(main.c_str()) ? ksfDirectoryName(directory) : copyText(directory);
  log->mainLog = -1;
  log->syncDescriptor = -1;
  log->indexFile = -1;
  log->logLimit = logLimit;
  log->chunkSize = kChunk;
  log->phaseContext = phaseContext;
  log->phaseContextSize = phaseContextSize;
  qvttlEmptyMark(&log->firstMark);
  qvttlEmptyMark(&log->lastMark);
  log->lastMark.number = lastNumber;
  if (openNow && !startLogFile(log, nullptr)) {
    qvttlCloseLog(log);
    return nullptr;
  }
  return log;
}

void qvttlCopyId(uint32_t target[3], const uint32_t identifier[3]) { memcpy(target, identifier, 12); }

uint64_t qvttlSetLogLimit(QVTTransactionLog* log, uint64_t limit) {
  const uint64_t old = log->logLimit;
  log->logLimit = limit;
  return old;
}

int qvttlNewLogDirectory(QVTTransactionLog* log) { return qvttlStartLogFile(log, nullptr); }

namespace {

void closeMain(QVTTransactionLog* log) {
  qvttlCloseSyncDescriptor(log);
  if (!calls->close(log->mainLog)) ksLogMessage("Cannot close log file (%s)", log->generation);
  log->mainLog = -1;
  log->unsynced = 0;
}

// A file closed without end records ends at its last record too.
void closeWithoutEnd(QVTTransactionLog* log) {
  if (!cutZeros(log)) ksLogMessage("Cannot cut the zeros ahead of transaction log (%s) (%d)", log->generation, errno);
  closeMain(log);
}

// How writing a file's end records went.
enum class Ending {
  Done,     // written, synced and the file closed
  Refused,  // not written whole: cut back, the file open and as it was
  Failed,   // a sync or a cut failed: the log failed, the file closed
};

// The end records ("--Cont:" or "--Stop:", then "--Stat:"), after a
// "--SetT:" when switchTo is given, in one write, synced so that a file
// that was ended reads as ended after a crash, not as one cut short.
Ending endFile(QVTTransactionLog* log, int stop, const std::string& cont, const uint32_t* switchTo = nullptr) {
  const uint64_t physical = log->physical, before = log->logical;
  // The trailer of "--Stat:" must be the file's last bytes: the zeros go
  // first, durably, so that a crash leaves the states a file without them has.
  if (!cutZeros(log)) {
    ksLogMessage("Cannot cut transaction log (%s) (%d)", log->generation, errno);
    failLog(log, physical);
    closeMain(log);
    return Ending::Failed;
  }
  const QVTLogMark first = log->firstMark, last = log->lastMark;
  const std::string end = stop ? qvttlStopText() : cont;
  std::string out;
  if (switchTo) appendRecord(out, qvttlSetTText(*switchTo), QVTLogControlBit);
  if (log->lastMark.number == 0) log->lastMark = log->firstMark;
  if (!log->transactionInFile) qvttlEmptyMark(&log->firstMark);
  const uint64_t size =
      qvttlStatLogicalSize(before + out.size(), uint32_t(end.size()), log->firstMark, log->lastMark);
  std::string stat;
  appendRecord(stat, qvttlStatText(log->firstMark, log->lastMark, size, stop ? 1 : 0), QVTLogControlBit);
  stat.append(stat.data(), 4);
  appendRecord(out, end, QVTLogControlBit);
  out += stat;
  if (!writeMain(log, out.data(), out.size(), false)) {
    log->firstMark = first;
    log->lastMark = last;
    return cutBack(log, physical, before) ? Ending::Refused : Ending::Failed;
  }
  log->logical += out.size();
  const bool synced = calls->sync(log->mainLog);
  if (!synced) {
    ksLogMessage("Cannot sync transaction log (%s) (%d)", log->generation, errno);
    failLog(log, physical);
  }
  closeMain(log);
  return synced ? Ending::Done : Ending::Failed;
}

void closeIndex(QVTTransactionLog* log) {
  if (log->indexFile >= 0 && !calls->close(log->indexFile)) ksLogMessage("Cannot close index file (%s)", log->generation);
  log->indexFile = -1;
}

// A generation that could not be made whole, or that its predecessor could
// not name, goes again (start-up would remove it too: nothing names it).
void removeNewGeneration(const std::string& folder, int descriptor) {
  if (descriptor >= 0) calls->close(descriptor);
  const std::string main = path2(folder.c_str(), QVTLogMainName);
  if (calls->exists(main.c_str())) calls->remove(main.c_str());
  if (!ksfRemoveEmptyDirectory(folder.c_str())) ksLogMessage("Cannot remove transaction log generation (%s)", folder.c_str());
}

// The new generation is made whole and durable before the old file names
// it: its folder, its "transactions.log" with the whole header, the file
// synced, then its entry in the generation folder and the generation's
// entry in the log folder. Only then does the old file get "--Cont:" and
// "--Stat:" (synced in endFile). A crash before that leaves the
// old file as the log's end and a new generation that nothing names, which
// start-up removes (QVTLogStartup.h); a crash after it leaves a chain whose
// every link leads to a whole header. The phase context names the new
// generation only once the chain reaches it.
//
// With switchTo, the database's transaction number was set to *switchTo:
// the old file's end records begin with "--SetT:" and the new header's
// "--Prev:" carries the new number, so the chain stays linked across the
// jump and a roll-forward follows it.
//
// False when the rotation could not be made: the new generation is gone
// and the old file goes on as it was (or, when its end records could not
// be synced or cut back, the log failed).
bool startLogFile(QVTTransactionLog* log, const char* time, const uint32_t* switchTo) {
  QVTLogMark copied = log->lastMark;
  if (switchTo) copied.number = *switchTo;
  const std::string vers = qvttlVersText(log->versionText);
  const std::string form = qvttlFormText(log->generation ? log->generation : "");

  char base[64];
  if (time) {
    snprintf(base, sizeof base, "%s", time);
    ksTimestampForFileName(base);
  } else {
    ksLocalTimestampForFileName(base, QVTLogTimeTextSize);
  }
  if (!log->newestGeneration[0]) {
    const std::vector<std::string> names = qvttlGenerationFolders(log->directory);
    if (!names.empty()) snprintf(log->newestGeneration, sizeof log->newestGeneration, "%s", names.back().c_str());
  }
  std::string newest = log->newestGeneration;
  if (log->generation && newest < log->generation) newest = log->generation;
  // The name must fit the phase context whole, or the commit that names it
  // could not be recorded.
  size_t limit = QVTLogGenerationNameLimit;
  if (log->phaseContext) limit = std::min<size_t>(limit, log->phaseContextSize > 8 ? log->phaseContextSize - 8 : 0);
  const std::string name = qvttlChooseGeneration(base, newest, limit, [&](const std::string& candidate) {
    return calls->exists(path2(log->directory, candidate).c_str()) != 0;
  });
  if (name.empty()) {
    ksLogMessage("No transaction log generation name after %s fits (%zu characters)", newest.c_str(), limit);
    return false;
  }
  const std::string folder = path2(log->directory, name);
  if (!calls->makeDirectory(folder.c_str())) {
    ksLogMessage("Cannot create directory (%s) (%d)", folder.c_str(), errno);
    return false;
  }
  // Kept even if the generation is removed again: a name above it is as good.
  snprintf(log->newestGeneration, sizeof log->newestGeneration, "%s", name.c_str());

  const bool hadOld = log->mainLog >= 0;
  const std::string main = path2(folder.c_str(), QVTLogMainName);
  const int created = calls->openCreate(main.c_str());
  std::string out;
  appendRecord(out, vers, QVTLogControlBit);
  if (hadOld) appendRecord(out, form, QVTLogControlBit);
  if (copied.number != 0)
    appendRecord(out, qvttlDbIdText(log->identifier, log->databaseName, log->hostName, kscCipherKeyId(log->cipher)),
                 QVTLogControlBit);
  const std::string prev = qvttlPrevText(copied, out.size());
  appendRecord(out, prev, QVTLogControlBit);
  if (created < 0 || calls->write(created, out.data(), int64_t(out.size())) != int64_t(out.size()) ||
      !calls->sync(created) || !calls->syncDirectory(folder.c_str()) || !calls->syncDirectory(log->directory)) {
    ksLogMessage("Cannot start transaction log %s (%d)", main.c_str(), errno);
    removeNewGeneration(folder, created);
    return false;
  }

  const std::string cont = qvttlContText(name.c_str());
  if (hadOld && log->failed) {
    // A failed log gets no end records (qvttlCloseLogFile).
    closeWithoutEnd(log);
  } else if (hadOld) {
    const Ending ending = endFile(log, 0, cont, switchTo);
    if (ending != Ending::Done) {
      // Refused: the old file goes on without "--Cont:". Failed: whether
      // "--Cont:" is durable is unknown, so the whole new generation
      // stays for start-up, which follows it or removes it.
      if (ending == Ending::Refused)
        removeNewGeneration(folder, created);
      else
        calls->close(created);
      return false;
    }
  }
  closeIndex(log);
  qvttlCloseSyncDescriptor(log);
  log->fileSerial++;
  ksZoneFree(nullptr, log->generation);
  log->generation = copyText(name.c_str());
  log->continuationLength = uint32_t(cont.size());
  log->indexHeader[1] = 0;
  log->mainLog = created;
  log->headerRecordLength = uint32_t(prev.size());
  log->physical = log->logical = log->allocated = out.size();
  log->noChunks = 0;
  fillPhaseContext(log, 0);
  log->transactionInFile = 0;
  qvttlEmptyMark(&log->firstMark);
  return true;
}

}  // namespace

int qvttlStartLogFile(QVTTransactionLog* log, const char* time) {
  if (startLogFile(log, time)) return 1;
  // Nothing names the generation that was not made: the log goes on in the
  // old file, or, with none open, the next commit starts a generation (and
  // is refused alone if it cannot).
  log->errorCode = QVTLogErrorWrite;
  return 0;
}

void qvttlCloseLogFile(QVTTransactionLog* log, int stop) {
  const std::string cont = qvttlContText(log->generation);
  log->continuationLength = uint32_t(cont.size());
  // A failed log gets no end records: its file ends where its last
  // durable commit does, as a cut tail that start-up continues. So does
  // one whose end records could not be written.
  if (log->mainLog >= 0 && !log->failed && endFile(log, stop, cont) == Ending::Refused)
    ksLogMessage("Transaction log (%s) closed without its end records", log->generation);
  qvttlCloseSyncDescriptor(log);
  if (log->mainLog >= 0) closeWithoutEnd(log);
  closeIndex(log);
}

int qvttlWriteSetVersion(QVTTransactionLog* log, uint32_t number) {
  if (log->failed) return 0;  // written nothing more until opened again
  if (log->mainLog >= 0 && startLogFile(log, nullptr, &number)) {
    log->lastMark.number = number;
    return 1;
  }
  if (log->mainLog < 0 || log->failed) {
    // No file to link from: the new number starts a generation of its own.
    log->lastMark.number = number;
    return log->failed ? 0 : qvttlStartLogFile(log, nullptr);
  }
  // The linked rotation was refused: the break is recorded instead.
  qvttlWriteBreak(log, number);
  log->errorCode = QVTLogErrorWrite;
  return 0;
}

// So that no reader takes the old file for the log's unfinished end, which
// a later start would continue with numbers the next generation holds.
void qvttlWriteBreak(QVTTransactionLog* log, uint32_t number) {
  if (log->mainLog >= 0 && !log->failed) {
    const uint64_t physical = log->physical, logical = log->logical;
    if (!writeControl(log, qvttlSetTText(number))) (void)cutBack(log, physical, logical);
  }
  qvttlCloseLogFile(log, 1);
  log->lastMark.number = number;
}

void qvttlStopLog(QVTTransactionLog* log) {
  if (log) qvttlCloseLogFile(log, 1);
}

void qvttlCloseLog(QVTTransactionLog* log) {
  if (!log) return;
  qvttlCloseSyncDescriptor(log);
  if (log->mainLog >= 0 && !cutZeros(log))
    ksLogMessage("Cannot cut the zeros ahead of transaction log (%s) (%d)", log->generation, errno);
  if (log->mainLog >= 0 && !calls->close(log->mainLog)) ksBugCheck("Cannot close log file (%s)", log->generation);
  if (log->indexFile >= 0) calls->close(log->indexFile);
  ksZoneFree(nullptr, log->databaseName);
  ksZoneFree(nullptr, log->hostName);
  ksZoneFree(nullptr, log->versionText);
  ksZoneFree(nullptr, log->directory);
  ksZoneFree(nullptr, log->generation);
  ksZoneFree(nullptr, log);
}

const char* qvttlLogDirectory(QVTTransactionLog* log) { return log->directory; }
const char* qvttlLogCurrentDirectory(QVTTransactionLog* log) { return log->generation; }
KSCipher* qvttlLogCipher(QVTTransactionLog* log) { return log->cipher; }

// --- One transaction's text ---------------------------------------------------------------

QVTTransactionLogFile* qvttlNewTransactionFile(QVTTransactionLog* log, uint32_t serial) {
  if (!log) return nullptr;
  const char* directory = log->directory ? log->directory : "";
  const size_t length = strlen(directory);
  auto* text = static_cast<QVTTransactionLogFile*>(ksMakeLineRecord(&tSpareText, textBytes(length)));
  text->cipher = log->cipher;
  text->identifierWord = firstIdentifierWord(log);
  text->directory = reinterpret_cast<char*>(text + 1);
  memcpy(text->directory, directory, length + 1);
  text->serial = serial;
  text->spill = -1;
  text->memoryLimit = QVTLogMemoryLimit;
  qvttlSetTransactionInfo(text, -1, nullptr, nullptr, nullptr);
  return text;
}

void qvttlSetTransactionInfo(QVTTransactionLogFile* text, int32_t catalog, const char* schema, const char* user,
                             const char* zone) {
  if (!text) return;
  text->catalog = catalog;
  const char* given[] = {schema, user, zone};
  char* kept[] = {text->schema, text->user, text->zone};
  for (int i = 0; i < 3; i++) {
    const char* value = given[i] ? given[i] : QVTLogNullText;
    // Copied, not formatted: every read-write begin of a logged database comes here.
    const size_t length = strlen(value);
    ksAssert(length < QVTLogSessionTextSize, "qvttlSetTransactionInfo: text too long");
    memcpy(kept[i], value, length + 1);
  }
}

void qvttlWriteLog(QVTTransactionLogFile* text, const void* bytes, uint32_t word) {
  requireNoOpenRecord(text);
  const uint32_t length = word & QVTLogLengthMask;
  if (length == 0) return;
  std::string enciphered;
  if (!(word & QVTLogControlBit) && text->cipher) {
    enciphered.resize(length);
    kscEncipherRecord(text->cipher, text->identifierWord, text->serial, bytes, enciphered.data(), length);
    bytes = enciphered.data();
  }
  placeRecord(text, length + 4);
  appendWord(text, word);
  appendBytes(text, bytes, length);
}

void qvttlWriteLogParts(QVTTransactionLogFile* text, const void* first, uint32_t firstLength, const void* second,
                        uint32_t secondLength) {
  requireNoOpenRecord(text);
  const uint32_t length = firstLength + secondLength;
  if (length == 0) return;
  if (text->cipher) {
    std::string joined(static_cast<const char*>(first), firstLength);
    joined.append(static_cast<const char*>(second), secondLength);
    qvttlWriteLog(text, joined.data(), length);
    return;
  }
  placeRecord(text, length + 4);
  appendWord(text, length);
  appendBytes(text, first, firstLength);
  appendBytes(text, second, secondLength);
}

void qvttlWriteLogStreaming(QVTTransactionLogFile* text, const void* first, uint32_t firstLength,
                            uint32_t remaining, uint32_t blockSize) {
  requireNoOpenRecord(text);
  const uint32_t length = firstLength + remaining;
  if (length == 0) return;
  placeRecord(text, length + 4);
  appendWord(text, length);
  if (!text->cipher) {
    appendBytes(text, first, firstLength);
  } else {
    if (firstLength >= blockSize) ksBugCheck("qvttlWriteLogStreaming: Unexpected blockSize");
    // Whole 512-byte units keep every piece but the last a whole number of
    // cipher units; a block size under 512 still gets one unit.
    text->blockCapacity = std::max<uint32_t>(512, blockSize & ~511u);
    text->blockBuffer = static_cast<uint8_t*>(ksZoneMalloc(nullptr, text->blockCapacity));
    text->blockUsed = 0;
    text->blockNumber = text->serial;
    text->remaining = length;
    qvttlWriteLogBlock(text, first, firstLength);
    return;
  }
  text->remaining = remaining;
}

void qvttlWriteLogBlock(QVTTransactionLogFile* text, const void* bytes, uint32_t length) {
  if (length > text->remaining) failText(text);
  text->remaining -= length;
  if (!text->blockBuffer) {
    appendBytes(text, bytes, length);
    return;
  }
  auto* from = static_cast<const uint8_t*>(bytes);
  while (length) {
    const uint32_t piece = std::min(length, text->blockCapacity - text->blockUsed);
    memcpy(text->blockBuffer + text->blockUsed, from, piece);
    text->blockUsed += piece;
    from += piece;
    length -= piece;
    if (text->blockUsed == text->blockCapacity) flushCipherBlock(text);
  }
  if (text->remaining == 0) {
    if (text->blockUsed) flushCipherBlock(text);
    ksZoneFree(nullptr, text->blockBuffer);
    text->blockBuffer = nullptr;
  }
}

int qvttlCommitLog(QVTTransactionLog* log, QVTTransactionLogFile* text, uint32_t number, const char* time) {
  const int written = qvttlWriteCommit(log, text, number, time);
  if (written <= 0) return written;
  // A failed sync has taken the record back and failed the log.
  return qvttlSyncLog(log) ? 1 : -1;
}

int qvttlWriteCommit(QVTTransactionLog* log, QVTTransactionLogFile* text, uint32_t number, const char* time) {
  if (!log || !text || !text->hasData || log->failed) {
    qvttlDiscardLog(text);
    return 0;
  }
  // A record still arriving in pieces would leave a length word that
  // promises bytes the log never gets.
  requireNoOpenRecord(text);
  uint64_t position = 0;
  if (text->writeFailed || !writeTransaction(log, text, number, time, &position)) {
    qvttlDiscardLog(text);
    return -1;
  }
  freeText(text);
  // The first record after a sync, or the first in a new file, begins the
  // batch a failed commit takes back.
  if (!log->unsynced || log->batchFile != log->fileSerial) {
    if (log->unsynced) ksLogMessage("Transaction log: a batch of commits spans generations (%s)", log->generation);
    log->batchStart = position;
    log->batchFile = log->fileSerial;
  }
  log->unsynced = 1;
  return 1;
}

int qvttlSyncLog(QVTTransactionLog* log) {
  if (!log) return 1;
  if (log->failed) return 0;
  if (!log->unsynced || log->mainLog < 0) return 1;
  if (!calls->sync(log->mainLog)) {
    ksLogMessage("Cannot sync transaction log (%s) (%d)", log->generation, errno);
    qvttlTakeBackCommits(log);
    return 0;
  }
  log->unsynced = 0;
  log->durableEnd = log->physical;
  log->durableFile = log->fileSerial;
  return 1;
}

int qvttlDuplicateLogFile(int descriptor) { return fcntl(descriptor, F_DUPFD_CLOEXEC, 0); }

void qvttlCloseSyncDescriptor(QVTTransactionLog* log) {
  log->syncDescriptorEpoch++;
  if (log->syncDescriptor < 0) return;
  if (!calls->close(log->syncDescriptor)) ksLogMessage("Cannot close a duplicate of the transaction log (%d)", errno);
  log->syncDescriptor = -1;
}

struct QVTLogSync {
  QVTTransactionLog* log;
  int descriptor;  // a duplicate: a rotation may close the log's own meanwhile
  uint32_t epoch;  // the log's syncDescriptorEpoch when it began
  uint32_t file;   // the file's serial
  uint64_t start;  // the first record no sync had covered
  uint64_t end;    // what was written when the sync began
};

QVTLogSync* qvttlBeginSync(QVTTransactionLog* log, int* ok) {
  *ok = 1;
  if (!log) return nullptr;
  if (log->failed) {
    *ok = 0;
    return nullptr;
  }
  if (!log->unsynced || log->mainLog < 0) return nullptr;
  // Taken while it runs, so that closing mainLog meanwhile leaves it open.
  int descriptor = log->syncDescriptor;
  log->syncDescriptor = -1;
  if (descriptor < 0 && calls->duplicate) descriptor = calls->duplicate(log->mainLog);
  if (descriptor < 0) {
    *ok = qvttlSyncLog(log);
    return nullptr;
  }
  auto* sync = static_cast<QVTLogSync*>(ksZoneCalloc(nullptr, 1, sizeof(QVTLogSync)));
  const uint64_t start = log->batchFile == log->fileSerial ? log->batchStart : log->physical;
  *sync = {log, descriptor, log->syncDescriptorEpoch, log->fileSerial, start, log->physical};
  return sync;
}

int qvttlRunSync(QVTLogSync* sync) { return calls->sync(sync->descriptor) ? 1 : 0; }

void qvttlEndSync(QVTLogSync* sync, int synced, int alive) {
  const int error = errno;
  QVTTransactionLog* log = sync->log;
  // Kept for the next sync while it still duplicates mainLog: no close of
  // mainLog counted the epoch since it began. Not alive, the log may be
  // gone; a failed sync leaves a log that syncs nothing more.
  if (alive && synced && !log->failed && log->syncDescriptorEpoch == sync->epoch && log->syncDescriptor < 0)
    log->syncDescriptor = sync->descriptor;
  else if (!calls->close(sync->descriptor))
    ksLogMessage("Cannot close a duplicate of the transaction log (%d)", errno);
  const bool sameFile = alive && !log->failed && log->fileSerial == sync->file;
  if (sameFile && synced) {
    if (log->durableFile != sync->file || log->durableEnd < sync->end) {
      log->durableEnd = sync->end;
      log->durableFile = sync->file;
    }
    // Records written since the sync began start the next batch.
    if (log->physical == sync->end) log->unsynced = 0;
    else if (log->unsynced && log->batchStart < sync->end) log->batchStart = sync->end;
  } else if (sameFile) {
    ksLogMessage("Cannot sync transaction log (%s) (%d)", log->generation, error);
    uint64_t start = std::min(sync->start, log->unsynced ? log->batchStart : log->physical);
    if (log->durableFile == sync->file) start = std::max(start, log->durableEnd);
    log->batchStart = start;
    log->batchFile = sync->file;
    log->unsynced = 1;
    qvttlTakeBackCommits(log);
  } else if (alive && !synced && !log->failed) {
    // The file it synced was ended (and synced) by a rotation since: the
    // records are durable there, but the device failed under them.
    ksLogMessage("Cannot sync transaction log (%s) (%d)", log->generation, error);
    qvttlTakeBackCommits(log);
  }
  ksZoneFree(nullptr, sync);
}

// After a failed sync the kernel may hold the records or have dropped
// them; the cut removes them either way, and its own sync decides whether
// the file is known to end at the batch's start. If even that fails the
// records may surface after a crash, which is logged: the database (which
// never got their description) is then behind the log by that batch.
void qvttlTakeBackCommits(QVTTransactionLog* log) {
  if (!log || log->failed) return;
  log->failed = 1;
  log->errorCode = QVTLogErrorWrite;
  if (log->mainLog < 0 || log->batchFile != log->fileSerial) return;
  // Records a sync made durable stay: another batch's member may have been
  // reported after that sync, whichever batch the refused commits are.
  if (log->durableFile == log->fileSerial && log->durableEnd > log->batchStart) log->batchStart = log->durableEnd;
  const bool cut = calls->cut(log->mainLog, int64_t(log->batchStart)) && calls->sync(log->mainLog);
  if (!cut)
    ksLogMessage("Transaction log (%s): the records of refused commits could not be taken back (%d)", log->generation,
                 errno);
  log->physical = log->batchStart;
  if (cut) log->allocated = log->batchStart;
  log->unsynced = 0;
  // Index entries may name the records cut: the index goes (a reader does without).
  if (log->indexFile >= 0) calls->close(log->indexFile);
  log->indexFile = -1;
  const std::string index = log->generation ? path3(log, QVTLogIndexName) : std::string();
  if (!index.empty() && calls->exists(index.c_str()) && !calls->remove(index.c_str()))
    ksLogMessage("Cannot remove the index of %s", log->generation);
  ksLogMessage("Transaction log (%s) failed: no commit is logged until it is opened again", log->generation);
}

void qvttlDiscardLog(QVTTransactionLogFile* text) {
  if (!text) return;
  // A spill file left behind is named by nothing, and nothing reads it.
  if (text->spill >= 0 && (!calls->close(text->spill) || !calls->remove(text->filePath)))
    ksLogMessage("Cannot close/unlink log file (%s)", text->filePath);
  freeText(text);
}

int qvttlCutLogFile(int descriptor, int64_t length) {
  return ksfTruncate(descriptor, length) && ksfSeek(descriptor, length);
}

int64_t qvttlWriteLogFileAt(int descriptor, const void* bytes, int64_t count, int64_t offset) {
  const auto* from = static_cast<const char*>(bytes);
  int64_t done = 0;
  while (done < count) {
    const ssize_t written = pwrite(descriptor, from + done, size_t(count - done), off_t(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += written;
  }
  return done;
}

// --- Reading back a running transaction ---------------------------------------------------

QVTTransactionLogEntry* qvttlOpenTransactionText(QVTTransactionLogFile* text) {
  if (!text || !text->hasData) return nullptr;
  auto* entry = static_cast<QVTTransactionLogEntry*>(ksZoneCalloc(nullptr, 1, sizeof(QVTTransactionLogEntry)));
  entry->number = text->serial;
  snprintf(entry->session, sizeof entry->session, "%s", sessionOf(text).c_str());
  entry->total = text->textSize;
  auto* cursor = static_cast<QVTLogTextCursor*>(ksZoneCalloc(nullptr, 1, sizeof(QVTLogTextCursor)));
  cursor->text = text;
  cursor->descriptor = -1;
  if (text->spill >= 0) {
    cursor->descriptor = calls->openRead(text->filePath);
    if (cursor->descriptor < 0) ksBugCheck("Cannot open log file %s: %s", text->filePath, strerror(errno));
  } else {
    cursor->block = text->firstBlock;
  }
  entry->cursor = cursor;
  return entry;
}

namespace {

bool readCursor(QVTLogTextCursor* cursor, void* buffer, uint32_t count) {
  if (cursor->descriptor >= 0) return calls->read(cursor->descriptor, buffer, count) == int64_t(count);
  auto* to = static_cast<uint8_t*>(buffer);
  const QVTTransactionLogFile* text = cursor->text;
  while (count) {
    if (!cursor->block) return false;
    const uint32_t used = cursor->block == text->lastBlock ? text->lastBlockUsed : QVTLogBlockText;
    if (cursor->offset == used) {
      cursor->block = cursor->block->next;
      cursor->offset = 0;
      continue;
    }
    const uint32_t piece = std::min(count, used - cursor->offset);
    memcpy(to, cursor->block->text + cursor->offset, piece);
    cursor->offset += piece;
    to += piece;
    count -= piece;
  }
  return true;
}

}  // namespace

int NextStepFromLog(QVTTransactionLogEntry* entry) {
  if (!entry) ksBugCheck("NextStepFromLog: lst == Null");
  QVTLogTextCursor* cursor = entry->cursor;
  ksZoneFree(nullptr, entry->record);
  entry->record = nullptr;
  entry->length = 0;
  while (cursor->consumed < entry->total) {
    uint8_t word[4];
    if (!readCursor(cursor, word, 4)) ksBugCheck("NextStepFromLog: Unexpected failure");
    const uint32_t length = load_be32(word) & QVTLogLengthMask;
    if (length == 0 || uint64_t(cursor->consumed) + 4 + length > entry->total)
      ksBugCheck("NextStepFromLog: Unexpected length");
    auto* record = static_cast<uint8_t*>(ksZoneMalloc(nullptr, length));
    if (!readCursor(cursor, record, length)) ksBugCheck("NextStepFromLog: Unexpected failure");
    cursor->consumed += 4 + length;
    if (load_be32(word) & QVTLogControlBit) {
      ksZoneFree(nullptr, record);
      continue;
    }
    const QVTTransactionLogFile* text = cursor->text;
    if (text->cipher) kscDecipherRecord(text->cipher, text->identifierWord, text->serial, record, record, length);
    entry->record = record;
    entry->length = length;
    return 1;
  }
  if (cursor->descriptor >= 0 && !calls->close(cursor->descriptor))
    ksBugCheck("Cannot close log file (%d)", cursor->descriptor);
  ksZoneFree(nullptr, cursor);
  ksZoneFree(nullptr, entry);
  return 0;
}
