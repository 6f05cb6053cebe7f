// The transaction log reader: turns a log folder written by QVTLogWriter
// back into transactions and their data records. The folder may come from
// anywhere (the lister and the replica read folders they did not write),
// so every byte is outside input: a length is checked against the file's
// size before anything is allocated or read, and damage is a status code,
// never a crash.
//
// Entry states (consumed against text size):
//   between transactions (consumed == text size)
//     --qvttlReadEntry reads "--Tran:" and a data record--> inside a transaction
//   inside --qvttlReadEntry / qvttlSkipTransaction reaches text size--> between (commit point)
//   any --end, "--Stop:", unfollowed "--Cont:", code 11 or an error--> record length 0
//   any --final damage (stopOnDamage)--> stopped: every call answers 0 until
//       qvttlOpenGeneration or qvttlResetReaderFiles begins a new reading
// Commit point: after a whole transaction and after "--Prev:", "--Vers:",
// "--Form:" and "--DbId:": P0 <- P1 <- P2 <- the main input's position.
// Damage resets the main input to P2, the start of the transaction being
// read, so a caller that retries after the writer appended sees it whole.
//
// That reset is only for a tail still being written. Bytes the writer had
// finished never grow, so damage there is final: a "%08u.sql" file (synced
// and renamed before "--File:" names it), the data records of a transaction
// whose following bytes were all in the file when its "--Tran:" was read
// (but for a length word of 0: the zeros a writer keeps ahead of its end,
// not yet written), and a main log that ends with "--Stat:" and its trailer
// (or "--Stop:").
// Final damage stops the reader: the error code stays, the text naming the
// transaction is logged once (qvttlReaderDamageText), and every read, skip
// and positioning answers 0 until a new entry is opened. A caller that
// retried would otherwise be handed the same transaction again, forever.
//
// Control records are handled in a loop: a long run of them in a crafted
// log must not grow the stack.
//
// A reader and its entries belong to one thread at a time; there is no lock.
// The writer's QVTTransactionLogEntry names the cluster's cursor over a
// running text, so the reader's cursor is QVTLogReaderEntry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QVTLogFormat.h"

struct KSCipher;

enum : int32_t {
  QVTLogStatusNone = 0,
  QVTLogStatusNoLog = 1,
  QVTLogStatusFileNotFound = 2,
  QVTLogStatusDirectoryNotFound = 3,
  QVTLogStatusCannotReset = 4,
  QVTLogStatusCannotSeek = 5,
  QVTLogStatusCannotSkip = 6,
  QVTLogStatusCannotWrite = 7,
  QVTLogStatusForeignDatabase = 8,
  QVTLogStatusNotInLog = 9,
  QVTLogStatusUnexpectedEntry = 10,
  QVTLogStatusIncomplete = 11,
  QVTLogStatusCorrupted = 12,
};
const char* qvttlStatusText(int32_t code, int32_t* severity);

struct QVTLogPosition {
  char generation[QVTLogGenerationNameSize];
  uint64_t offset;
};

// Streams are opaque to the reader; the default table reads local files.
struct QVTLogInputOps {
  void* (*open)(const char* path);
  void (*close)(void* stream);
  int64_t (*read)(void* stream, void* buffer, uint32_t count);
  int64_t (*size)(void* stream);  // may be null
  int (*seek)(void* stream, uint64_t offset);  // may be null; 0 beyond the end
  void (*free)(QVTLogInputOps* ops);
};
QVTLogInputOps* qvttlDefaultInputOps();

struct QVTLogInput {
  QVTLogInput* below;
  void* stream;
  int reset;
  QVTLogPosition position;
  QVTLogMark firstMark;
  int firstFromTran;
  uint64_t knownSize;  // the file's size when last asked; 0 when not yet
};

struct QVTTransactionLogReader {
  uint32_t identifier[3];
  std::string databaseName, hostName, versionText;
  uint32_t keyId;
  KSCipher* cipher;  // not owned
  KSCipher* ownCipher;  // made from a key text
  int32_t versionNumber;
  int continuationSeen;
  int stopped;
  int continued;
  // The latest "--SetT:" read: the transaction it followed and the number
  // the database was set to (switchSeen 0 while none was read).
  int switchSeen;
  uint32_t switchAfter, switchTo;
  std::string directory;
  std::string generation;
  std::string formText, continuationText;
  std::vector<std::string> generations;  // newest first
  uint32_t followingSize;
  uint64_t committedPosition;
  uint64_t position;
  QVTLogPosition saved[3];  // P0, P1, P2
  QVTLogMark committedMark;
  int32_t errorCode;
  int32_t damaged;          // the code of final damage; 0 while reading goes on
  std::string damageText;   // names the transaction and the file
  QVTLogInputOps* ops;
  QVTLogInput* mainInput;
  QVTLogInput* current;
};

struct QVTLogReaderEntry {
  QVTLogMark header;
  uint32_t serial;
  int sessionChanged;
  std::vector<uint8_t> record;  // text of the current record and a NUL
  uint32_t recordLength;        // 0: no record
  uint32_t recordWord;          // its length word, bit 31 included
  uint32_t textSize;
  uint32_t consumed;
  QVTTransactionLogReader* reader;
};

// A path holding "transactions.log" is a generation; its parent the folder.
QVTTransactionLogReader* qvttlOpenReader(const char* path, const char* keyText);
QVTTransactionLogReader* qvttlNewReader(const uint32_t identifier[3], const char* directory, const char* generation,
                                        const char* keyText);
void qvttlCloseReader(QVTTransactionLogReader* reader);
int qvttlScanDirectories(QVTTransactionLogReader* reader);
void qvttlResetReaderFiles(QVTTransactionLogReader* reader);

// An entry on the reader's current generation (the newest when none); the
// caller reads the first record. Null only when no generation is known.
QVTLogReaderEntry* qvttlOpenGeneration(QVTTransactionLogReader* reader);
int qvttlReadEntry(QVTLogReaderEntry* entry, int follow);
int qvttlNextStatement(QVTLogReaderEntry* entry);
int qvttlSkipTransaction(QVTLogReaderEntry* entry);
QVTLogReaderEntry* positionViaIndex(QVTLogReaderEntry* entry, uint32_t number);
int qvttlSeekEnd(QVTLogReaderEntry* entry);
void qvttlFreeEntry(QVTLogReaderEntry* entry);
QVTTransactionLogReader* qvttlEntryReader(QVTLogReaderEntry* entry);

int qvttlReaderStopped(const QVTTransactionLogReader* reader);
// 1 when a "--SetT:" was read: *after is the transaction it followed (or
// the "--Prev:" number of a file without one), *to the new number.
int qvttlReaderVersionSwitch(const QVTTransactionLogReader* reader, uint32_t* after, uint32_t* to);
const char* qvttlReaderErrorText(const QVTTransactionLogReader* reader);
// What final damage the reader met, naming the transaction; null for none.
const char* qvttlReaderDamageText(const QVTTransactionLogReader* reader);
void qvttlSetReaderCipher(QVTTransactionLogReader* reader, KSCipher* cipher);
uint32_t qvttlReaderKeyId(const QVTTransactionLogReader* reader);
KSCipher* qvttlReaderCipher(const QVTTransactionLogReader* reader);
const char* qvttlReaderDirectory(const QVTTransactionLogReader* reader);
const char* qvttlReaderCurrentDirectory(const QVTTransactionLogReader* reader);
int qvttlReaderPhaseContext(const QVTTransactionLogReader* reader, uint8_t* context, uint32_t size);

// 1 for a valid index; an invalid one is renamed "index.OLD" and gives 0.
int qvttlReadIndexFile(const char* directory, const char* generation, uint64_t header[2], uint64_t* lastPosition,
                       uint64_t* lastNumber);

// The "--Stat:" record that ends a main log of size bytes, when its framing
// holds: a trailer whose length equals the leading word's, a text of at most
// QVTLogStatusRecordLimit bytes that begins with the tag. Its text goes to
// text (NUL-terminated), the offset of its leading word to *start. Moves the
// stream; false without seek and size operations.
constexpr uint32_t QVTLogStatusRecordLimit = 512;
bool qvttlStatusRecordAtEnd(QVTTransactionLogReader* reader, void* stream, uint64_t size,
                            char (&text)[QVTLogStatusRecordLimit + 1], uint64_t* start);

// True for a generation folder name: the pattern, no '/', and short enough
// that the phase context holds it (QVTLogGenerationNameLimit); a longer one,
// from a folder made by hand, would end the process when a roll-forward
// commit names it there.
bool qvttlIsGenerationName(const char* name);
// The generation folders of directory by name, oldest first, whether or not
// they hold a file; none when it cannot be listed.
std::vector<std::string> qvttlGenerationFolders(const char* directory);
