// Lookup and status over a whole log folder, on top of QVTLogReader: a
// description of every generation (its first and last transaction, size,
// neighbours, whether it stopped) and an entry opened at a transaction
// number. Like the reader, it takes the folder as outside input: a status
// record is believed only when its framing and size check out, else the
// generation is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QVTLogReader.h"

struct QVTTransactionLog;

struct QVTLogStatus {
  uint32_t identifier[3];
  int otherDatabase;
  std::string databaseName, hostName, versionText;
  char firstTime[QVTLogTimeTextSize];
  uint32_t firstNumber;
  char lastTime[QVTLogTimeTextSize];
  uint32_t lastNumber;
  uint64_t size;
  std::string directoryName, previous, next;
  int stopped;
  uint32_t gapAfter;
  const char* errorText;  // static text or null
};

struct QVTLogStatusList {
  uint32_t lastNumber;  // of the newest status; 0 when none or 0xFFFFFFFF
  std::vector<QVTLogStatus> statuses;  // newest first
};

constexpr const char* QVTLogOutOfSequence = "Transaction Log out of sequence";

// writer: the database's own writer, whose open generation is described
// from memory; null otherwise. most 0: every generation.
QVTLogStatusList* qvttlListDirectories(QVTTransactionLog* writer, const char* path, uint32_t most, int check);
void qvttlFreeStatusList(QVTLogStatusList* list);
void qvttlDescribeDirectory(QVTTransactionLogReader* reader, QVTLogStatus* status, int check);

constexpr uint32_t QVTLogLowestFirst = 0xFFFFFFFEu;
constexpr uint32_t QVTLogOldest = 0xFFFFFFFFu;
// An entry at or near number (0: the start of the current chain); null when
// no generation fits or it cannot be read. The caller compares the number.
QVTLogReaderEntry* qvttlFetchTransaction(QVTTransactionLogReader* reader, uint32_t number);
