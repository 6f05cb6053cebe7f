// The life of a server after its record was made: pid file, listening
// socket, the database brought up (restored, bootstrapped or verified), the
// transaction log started, the accept loop, the stop report and the wait
// for the last connection.
//
// States (each entered by one function, checked on entry):
//   made (qvsrvOpen) --qvsrvListen--> listening
//   listening --database steps, qvsrvStartTransactionLog--> running
//     (or, on a failure: stop flag set, straight to the stop report)
//   running --accept loop until the stop flag--> stopping
//   stopping --the connection list empty (each connection ended its
//     transactions)--> qvsrvReportStopped --> stopped ("Stopped" logged
//     last; listening socket closed, database released) --> qvsrvRun returns
// -clients=no returns after the transaction log started, without the stop
// report; a listening failure returns at once.
//
// The stop: qvsrvStopAccepting (QVServerConnections.h) from a connection's
// stop command or from SIGTERM and SIGINT. In the program both signals are
// blocked in every thread from the start (qvsrvBlockStopSignals) and read
// from a signalfd by one ordinary watcher thread, which qvsrvRun starts after
// listening and joins before returning; a second signal while stopping is
// ignored. No work is done in a signal handler.
//
// What a failed start leaves: a new database that could not be made leaves
// nothing at its path; an existing file is never changed by a refused start.
#pragma once

#include <cstdint>

struct QVServer;

// The run function of the program (qvsrvSetRunFunction).
int qvsrvRun(QVServer* server);
// Step 2: the listening socket on the record's port (0: any free port; the
// port chosen is then stored). 1 on success; 0 after a log line.
int qvsrvListen(QVServer* server);
// The stop report after the accept loop (or a failed start).
void qvsrvReportStopped(QVServer* server);
// Restores the record's restore name ("*": the newest backup) into a new
// database at the record's path. 1 with the database in the record.
int qvsrvRestoreFromBackup(QVServer* server);
// The entry "B_*" of folder with the greatest modification time (the first
// listed among equals) as "<folder>/<name>" in path; 1, or 0 with a new
// message (the default zone) in *message.
int qvsrvLatestBackup(const char* folder, char* path, uint32_t size, char** message);

// Blocks SIGTERM and SIGINT in the calling thread and every thread it
// starts afterwards; the program calls it before starting any thread.
void qvsrvBlockStopSignals();
// Whether qvsrvRun watches the stop signals (the program sets it; tests
// stop servers with qvsrvStopAccepting).
void qvsrvSetWatchStopSignals(int on);
