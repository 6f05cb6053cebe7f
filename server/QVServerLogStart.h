// The transaction log at start: the log folder
// "<TransactionLogs>/<database name>" is locked for this process, made
// ready, the writer is made, the log is read from the database's own
// transaction onwards and the writer continues it (or starts a new log
// file), or logging is switched off.
//
// A fresh start (a database this start bootstrapped, without -keeptlog)
// never destroys a log it did not write: with -create the folder is
// cleared but for ".lock"; without it, log files already there (a lost or
// moved database file with a log that could roll a backup forward) are
// moved into "<log folder>/moved-<yyyymmddHHMMSS>" first.
//
// The log's chain never ends unfinished behind a new file: when the
// database's number is not in the log (-transaction, or a number set while
// logging was off), the chain's end is linked to the new number (the
// database ended where the log did) or ended with the break recorded. A
// roll-forward that stops short of the log's end without a limit or a gap
// it names (later generations of the database hold transactions the chain
// does not lead to) refuses the start instead of losing them silently.
//
// Runs on the start-up thread before the accept loop. The folder's lock is
// the process's for good (a second server on the same database stops here).
#pragma once

struct QVServer;

// 1 on success, 0 after logging why (followed by "Transaction Log handling
// failed" once the writer exists).
int qvsrvStartTransactionLog(QVServer* server, int fresh);

// Moves every entry of the folder but ".lock" and earlier "moved-*" folders
// into "<folder>/moved-<stamp>" (".1", ".2", ... added when taken). 1 with
// *moved set to the new folder (empty when nothing was there to move); 0
// when a move failed.
int qvsrvMoveOldLogFiles(const char* folder, const char* stamp, char* moved, unsigned size);
