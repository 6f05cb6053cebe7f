// The server program's command line: the database name a service program
// takes from its own name, the options file merged into a line that names
// only the database, the option table, the consistency checks, the usage
// text and the cipher key of an enciphered database.
//
// Everything here is read into a QVServerStartup and nothing is printed or
// ended here: the functions return the exit status the entry is to end
// with (or QVSRV_GO_ON) and leave what is to be printed in the record, so
// that tests run them with any argument vector in-process. The entry
// prints, publishes the settings and goes on.
//
// The command line is outside input: numeric values are read whole and
// range-checked (a port is 0 to 65535), the database name is at most
// QVSRV_DATABASE_NAME_MAX bytes, and the options file is read only up to
// QVSRV_OPTIONS_FILE_MAX bytes; each violation is a usage error or leaves
// the line unchanged, never an overflow.
//
// Runs on the main thread before any other thread exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "QVServerSettings.h"

constexpr size_t QVSRV_DATABASE_NAME_MAX = 1024;
constexpr size_t QVSRV_OPTIONS_FILE_MAX = 4 * 1024 * 1024;
// A program whose name begins with this serves the database named by the
// rest of its name.
constexpr const char* QVSRV_SERVICE_PREFIX = "QuernvaleService";
// The result of a step that does not end the program.
constexpr int QVSRV_GO_ON = -1;
// Descriptor limits above this are lowered to it.
constexpr int32_t QVSRV_DESCRIPTOR_LIMIT_MAX = 10200;
// "-core=yes": core files of this many megabytes.
constexpr int32_t QVSRV_CORE_YES_MB = 1500;

// What the entry keeps besides the process's settings, and what it is to
// print. The key text is wiped and freed with the record.
struct QVServerStartup {
  QVServerStartup() = default;
  QVServerStartup(const QVServerStartup&) = delete;
  QVServerStartup& operator=(const QVServerStartup&) = delete;
  ~QVServerStartup();

  QVServerSettings settings;
  char databaseName[QVSRV_DATABASE_NAME_MAX + 1] = {};
  int nameFromProgram = 0;  // the program's name gave the database
  std::string restoreName;  // empty, "*" for the latest backup, or a file name
  std::string initFileName;
  int32_t rollForward = -1;  // -1 none, 0 for NO, else a transaction number
  int32_t secureCommunication = 0;
  int32_t encipheredDisk = 0;
  int keyFileGiven = 0;
  std::string keyFile;
  char* keyText = nullptr;  // default zone
  int replicatorGiven = 0;
  std::string replicatorOptions;
  int32_t coreLimit = 0;        // megabytes; 0: no core files
  int32_t vmLimit = 0;          // megabytes; 0: none
  int32_t descriptorLimit = 0;  // 0: unchanged
  int usageError = 0;
  int32_t foundationDebugLevel = -1;  // -dbglevel's value; -1: not given
  std::vector<std::string> debugClasses;  // -dbgclass names
  int version = 0;   // -version: print the version text and end
  std::string out;   // for standard output, as it is to appear
  std::string err;   // for standard error
};

// The database name in a program name beginning with QVSRV_SERVICE_PREFIX
// (its folder part dropped first). False when the name does not begin so,
// or the rest is empty or longer than size - 1.
bool qvsrvServiceDatabaseName(const char* programName, char* name, size_t size);

// With exactly one argument after the program name: reads the database's
// options file and replaces *argc and *argv with (program, pieces of the
// file, database name). The file is "<Databases>/<name>.options" (the
// name's final ".qv" replaced, its folder part dropped) unless the
// configuration names another file under the key "<name>.options". A
// missing, unreadable, over-long file or one without "-" changes nothing.
// The new vector and its texts live for the rest of the process.
void qvsrvMergeOptionsFile(int* argc, char*** argv);

// 1 when an argument "-debug=<v>" with a first value character other than
// '0' is present (tracing during set-up), else 0.
int32_t qvsrvPrescanDebugLevel(int argc, char** argv);

// Reads the options into startup (whose nameFromProgram and databaseName
// the caller has set from the program name), applies the replication-role
// rule, runs the consistency checks and takes the database name from the
// argument after the options. Returns QVSRV_GO_ON, or the exit status with
// the text to print in startup->out: 0 after -version (startup->version
// set; the version line itself is the entry's) or a consistency message,
// 1 after a usage error (the usage text).
int qvsrvReadCommandLine(int argc, char** argv, QVServerStartup* startup);

// The usage text, line by line.
void qvsrvAppendUsage(std::string* out);

// With -sdisk: the key text from the -key file or else from input, into
// startup->keyText. QVSRV_GO_ON, or 1 with the message in startup->err.
// Without -sdisk nothing is read.
int qvsrvReadKey(QVServerStartup* startup, FILE* input);
