// The transaction log's on-disk form, named once for the writer, the
// reader and the tools: file names, record framing, the texts of the
// control records, the index file and the phase context. Every text is
// formatted here and nowhere else; docs/formats/transaction-log.md
// describes the bytes.
//
// Framing: a 4-byte big-endian word, then the text. Bit 31 of the word
// marks a control record; bits 0-30 are the text's length, never 0. Only
// "--Stat:" repeats its word after the text (a trailer), so the last file
// status can be found from the end. Positions printed in records are 64-bit,
// as two "%u" numbers: high word, then low word.
//
// Nothing here keeps state or touches a file; every function is pure and
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

constexpr uint32_t QVTLogControlBit = 0x80000000u;
constexpr uint32_t QVTLogLengthMask = 0x7FFFFFFFu;
constexpr uint32_t QVTLogTagLength = 9;  // "\n--Tran: "

constexpr uint32_t QVTLogMemoryLimit = 1048576;  // text bytes a transaction keeps in memory
constexpr uint32_t QVTLogBlockSize = 65536;      // one memory block, link word included
constexpr uint32_t QVTLogBlockText = 65532;      // text bytes of a block
constexpr uint64_t QVTLogIndexStep = 1000;
constexpr uint32_t QVTLogIndexHeaderSize = 16;
constexpr uint32_t QVTLogIndexEntrySize = 8;
constexpr uint32_t QVTLogErrorWrite = 7;  // "Cannot write transaction log file"

constexpr const char* QVTLogLockName = ".lock";
constexpr const char* QVTLogMainName = "transactions.log";
constexpr const char* QVTLogIndexName = "index";
constexpr const char* QVTLogGenerationPattern = "L_%%%%_%%_%%-%%_%%_%%*";
constexpr const char* QVTLogUnknownTime = "(Unknown)";
constexpr const char* QVTLogNullText = "(Null)";

constexpr uint32_t QVTLogTimeTextSize = 20;      // 19 characters and the terminator
// The phase context (32 bytes: an 8-byte offset, then the name) holds a
// generation name of up to 24 characters: "L_" + 19-character time + "_NN".
constexpr uint32_t QVTLogGenerationNameLimit = 24;
constexpr uint32_t QVTLogGenerationNameSize = 28;
constexpr uint32_t QVTLogSessionTextSize = 512;

// A transaction as the log names it. Number 0, flag 0 and "(Unknown)" in
// both texts stand for no transaction.
struct QVTLogMark {
  uint32_t number;
  uint32_t fromTran;  // set by a reader when the mark came from "--Tran:"
  char time[QVTLogTimeTextSize];
  char session[QVTLogSessionTextSize];
};
void qvttlEmptyMark(QVTLogMark* mark);

// The record texts, without their length word.
std::string qvttlVersText(const char* version);
std::string qvttlFormText(const char* generation);
// identifier: the database's three words; keyId 0 when not enciphered.
std::string qvttlDbIdText(const uint32_t identifier[3], const char* name, const char* host, uint32_t keyId);
std::string qvttlFileText(uint32_t number);  // "\n--File: %08u.sql\n"
std::string qvttlSetTText(uint32_t number);
std::string qvttlContText(const char* generation);
std::string qvttlStopText();
std::string qvttlStatText(const QVTLogMark& first, const QVTLogMark& last, uint64_t size, int32_t stop);
// New logs write "%d;%u:%s,%u:%s,%u:%s": each name after its byte count,
// so a comma in a name cannot shift the fields. Null names are "(Null)".
std::string qvttlSessionText(int32_t catalog, const char* schema, const char* user, const char* zone);

// The fields of a session text, of either form. Older logs wrote
// "%d,%s,%s,%s": there the catalog key is read from the left, the zone from
// the right, and the user from the right of what is left, so only a comma in
// a schema or user name of such a log can still move the user. False for a
// text of neither form (its counts are checked against the text).
struct QVTLogSession {
  int32_t catalog;
  std::string schema, user, zone;
};
bool qvttlParseSessionText(const char* text, QVTLogSession* session);

// "--Tran:" whose end position is logicalStart plus every byte of the
// transaction: its own record (length word included) and following bytes.
// The record is reformatted until the length it counts is the length it has.
// following: bytes after the record in the main log; extra: text bytes that
// lie in a "%08u.sql" file instead (0 when inline).
std::string qvttlTranText(uint32_t number, const char* time, uint32_t serial, uint32_t textSize,
                          uint32_t following, uint64_t logicalStart, uint64_t extra, const char* session);
// "--Prev:" whose position is the offset just after it (physicalStart plus
// its own record), found the same way.
std::string qvttlPrevText(const QVTLogMark& mark, uint64_t physicalStart);

// The logical size printed in "--Stat:": logicalBefore is the logical
// position before the stop or continuation record of endLength bytes.
uint64_t qvttlStatLogicalSize(uint64_t logicalBefore, uint32_t endLength, const QVTLogMark& first,
                              const QVTLogMark& last);

// "%08u.sql2" and "%08u.sql".
std::string qvttlSpillName(uint32_t serial);
std::string qvttlTransactionFileName(uint32_t number);

// The name of a new generation: "L_" + the base time text (its first 19
// characters), or "L_%s_%02d" with the first count whose name exists() does
// not know, and always greater than newest (the greatest generation there,
// or empty), because the chain, the start-up and the readers order
// generations by name. When the clock was set back below newest, or a
// second's hundred names are used, it goes on from newest's second and the
// seconds after it. Empty when none of the names tried is at most limit
// characters long.
std::string qvttlChooseGeneration(const std::string& base, const std::string& newest, size_t limit,
                                  const std::function<bool(const std::string&)>& exists);

// The phase context: 8-byte big-endian position, then the generation name
// with a NUL when room remains. False when the name does not fit.
bool qvttlFillPhaseContext(uint8_t* context, uint32_t size, uint64_t position, const char* generation);
