// Roll-forward at start: the transactions the log holds beyond the
// database's own number are run again, in order, through an internal
// connection and its session "BOOT_SESSION" of _SYSTEM, each in the session
// state (catalog, schema, user, time zone) it was logged with.
//
// The replayed text runs with _SYSTEM's rights, so it must be text this
// server logged: names quoted with embedded quotes doubled, values as
// literals (QVLiteralStatements.h). The log folder is the server's own and
// locked for this process.
//
// Without a roll-forward limit the writer is off the database while the
// replay runs (the replayed transactions are not logged twice); with one it
// stays on. Either way the database has its writer back when this returns,
// and the internal connection is gone: a transaction whose statement or
// commit failed is rolled back and the database stays at the last
// committed transaction. A jump the log links ("--SetT:" then "--Cont:",
// the number set on purpose) is taken by the database too, and the replay
// goes on; any other gap in the logged numbers stops the replay after the
// transaction before it, which is no failure (*outOfSequence says so).
//
// Runs on the start-up thread before the accept loop; nothing else uses the
// database meanwhile.
#pragma once

#include <cstdint>

struct QVServer;
struct QVTLogReaderEntry;

// Steps of a replay between two progress lines.
constexpr uint32_t QVSRV_ROLL_FORWARD_PROGRESS_STEPS = 1000;
// A failed step's text is logged up to this many bytes; a longer one as its
// first QVSRV_ROLL_FORWARD_TEXT_HEAD bytes and " ...".
constexpr uint32_t QVSRV_ROLL_FORWARD_TEXT_LIMIT = 100;
constexpr uint32_t QVSRV_ROLL_FORWARD_TEXT_HEAD = 95;

// entry: the log's first transaction after the database's number (its
// first record read); it stays the caller's. 1 when every replayed
// transaction committed (also when none was), 0 when a statement, a session
// state or a commit failed. *outOfSequence becomes 1 when a gap stopped the
// replay and is left alone otherwise.
int qvsrvRollForward(QVServer* server, QVTLogReaderEntry* entry, uint32_t databaseNumber, int* outOfSequence);
