// The server program's entry: prepares the process, reads the command line
// (QVServerOptions.h), obtains the key of an enciphered database, detaches
// when asked, sets the process limits and serves the database.
//
// Start-up, in order (each step in qvsrvMain):
//   descriptors closed -> foundation set up -> install root found ->
//   service name / options file -> debug pre-scan -> options read and
//   checked -> key read -> detached -> limits -> daemon link -> served.
// Every failure before serving ends the process with the status and
// message of its step; nothing has been started then.
//
// Runs on the main thread; the settings are published before any other
// thread starts.
#pragma once

#include <cstdint>

struct QVServerStartup;

// What serving came to.
enum QVServeResult {
  QVSRV_SERVED = 0,       // the server ran and stopped
  QVSRV_NOT_OPENED = 1,   // no record could be made (reported in the log)
  QVSRV_NOT_BUILT = 2,    // start-up and the accept loop are not built yet
};

// The program: the exit status.
int qvsrvMain(int argc, char** argv);

// Opens the record (which runs the server), releases it and drains the
// daemon link. keyText (default zone) passes to the record, which wipes it.
QVServeResult qvsrvServeDatabase(const char* databaseName, int32_t port, const char* restoreName,
                                 const char* initFileName, int32_t rollForwardLimit, int32_t secureCommunication,
                                 int32_t encipheredDisk, char* keyText);

// The core-file size in bytes (0: no core files) and the descriptor limit
// (0: unchanged; at most QVSRV_DESCRIPTOR_LIMIT_MAX) the command line asks for.
uint64_t qvsrvCoreLimitBytes(const QVServerStartup& startup);
int32_t qvsrvDescriptorLimit(const QVServerStartup& startup);
