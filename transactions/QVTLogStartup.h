// Start-up of a database's transaction log: the log folder is locked (and
// emptied when the server starts a new log), the database is rolled
// forward from the log to its last logged transaction, and the writer
// continues the log where it ended, cutting an incomplete tail, or starts a
// new generation.
//
// Order at start-up, each step's result deciding the next:
//   qvttlLockDirectory          -> 0: another server has the folder; stop
//   writer made (qvttlOpenLog, opening a file now only after a clear)
//   qvttlOpenForRollForward     -> first finishes a rotation a crash interrupted (the
//                                  newest generation without a whole header, or one that
//                                  nothing names, is removed and the old file's unfinished
//                                  end cut); then the entry at the next transaction, at
//                                  the end, or none
//   (no entry) qvttlEndChain    -> the chain's end linked to the database's new number, or
//                                  its break recorded, before a new generation begins
//   roll-forward over the entry while it has records (the caller executes them, and
//                                  follows a linked "--SetT:")
//   qvttlUnreachedGeneration    -> a later generation the chain did not lead to: the
//                                  caller refuses to start short of it
//   qvttlResumeLog              -> the writer has an open "transactions.log", or (a
//                                  full disk) error code 7 and the first commit opens it
//
// Why cutting a tail is safe after a crash: the cut is at the end of the
// last transaction whose "--Tran:" and text were wholly read, which the
// database already holds; the file and then its folder are synced before
// the writer appends anything, so a second crash can never leave a new
// transaction behind the old partial one.
//
// All of them run on the start-up thread before any transaction begins.
#pragma once

#include <cstdint>
#include <string>

#include "QVTLogReader.h"
#include "QVTLogWriter.h"

// 1 when the folder (made with mode 0755 when missing) is locked for this
// process and, with clear, emptied but for ".lock". *message, when message
// is given, receives a new text (default zone) or null. The lock lasts as
// long as the process.
int qvttlLockDirectory(const char* directory, int clear, char** message);

// An entry at the database's next logged transaction (its first record
// read), at the end of the log (no record), or null with the writer's error
// code set (3: no reader, 9: the transaction is not in the log or the key
// does not fit). *number receives the database's transaction number.
QVTLogReaderEntry* qvttlOpenForRollForward(QVTTransactionLog* log, const uint32_t identifier[3],
                                           const char* keyText, uint32_t* number, int usePhaseContext);

// Continues the log after the roll-forward over entry (which stays the
// caller's to free; its reader is closed here). 0 when the log cannot be
// continued (another database, or damage the reader took as final when not
// forced): a new generation is started instead. A tail a crash left
// unfinished in a file nobody ended (incomplete, or torn inside a record)
// is cut at the last whole transaction. *truncation receives the number of
// the last transaction kept when a tail was cut, else 0.
int qvttlResumeLog(QVTTransactionLog* log, QVTLogReaderEntry* entry, int force, uint32_t* truncation,
                   int discontinue);

// The database's number is not in its log (its number was set while the
// log was off, or by the start's -transaction): the log's chain of this
// database is continued at its end and ended there, so that it never ends
// unfinished behind the generation the writer starts next. When the chain
// ends at before (the database's number before it was set to number), the
// end is linked: "--SetT:", "--Cont:" to a new generation whose "--Prev:"
// carries number, and a roll-forward follows it (1). Otherwise the break
// is recorded: "--SetT:", "--Stop:" (2; the first commit or
// qvttlResumeLog starts the new generation). 0 when there is no chain of
// this database to end, or its end cannot be continued; the writer is then
// as it was.
int qvttlEndChain(QVTTransactionLog* log, const uint32_t identifier[3], const char* keyText, uint32_t before,
                  uint32_t number);

// After a roll-forward that ended where entry's reader stands (at a stop or
// at the end of the chain it followed): the newest generation of the same
// database that is newer than the reader's and holds a transaction, which
// the chain does not lead to (empty when none); *last its last transaction.
std::string qvttlUnreachedGeneration(QVTLogReaderEntry* entry, uint32_t* last);

// The writer's error text and its severity (0 none, 1 the log can go on in
// a new generation, 2 it cannot).
const char* qvttlLogErrorText(const QVTTransactionLog* log, int32_t* severity);
