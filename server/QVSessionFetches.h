// A session's open fetches and the commands that read them: `B` (the next
// batch), `C` (cancel), `D` and `d` (a statement list and its first batch
// in one exchange).
//
// Open fetches: the result sets a SELECT registered (through the
// executor's open-fetch seam, QVOpenFetch.h) under a fetch handle, the
// index in the session's list; a new one takes the first free slot. The
// list holds one retain of each interface, and registering sets the
// context's zone marks so the compiled statement outlives the next
// statement lists (the context's reset keeps the marks while a fetch is
// open). A fetch is open until the batch that finishes it, `C`, a `D`/`d`
// that finishes it, the end of its transaction (commit and rollback close
// every session's fetches of the connection) or the end of its session.
//
// Batches: a fetch's reply is the frame "<status>$rows=<r>$bsize=<b>
// $done=<0|1>" and, when r > 0, the batch as a length word and raw bytes
// (docs/formats/row-batch.md). An error while rows are produced answers
// with the error reply instead (rolling the connection's transaction back
// unless the connection turned that off, which closes every fetch).
//
// Auto commit: an auto-commit session's transaction stays open while one
// of its fetches is (the statement list leaves the commit to the fetch,
// QVDirectSQL.cpp); the batch that finishes the last one, or the cancel of
// the last one, commits. That commit sends no reply of its own.
//
// No retain of an interface may outlive its transaction (its rows and row
// sets go with the transaction): the list's retain is the only one a fetch
// holds, and the commit after a last batch comes after its release.
//
// A failed send ("Failed to send batch to agent") ends the connection: the
// client's stream is out of step. Its transaction is then rolled back and
// every chunk freed.
//
// Runs on the connection's thread; the executing mark of the session is set
// (atomics) while rows are produced, so another connection can interrupt.
#pragma once

#include <cstdint>

struct QVAgentConnection;
struct QVBatchRows;
struct QVSession;
struct QVTableInterface;

// The handle (never -1: the list grows as needed).
int32_t qvsesInsertInFetchTableInterfaces(QVSession* session, QVTableInterface* tableInterface);
// Nothing for an interface that is not open.
void qvsesRemoveFromFetchTableInterfaces(QVSession* session, QVTableInterface* tableInterface);
void qvsesCloseAllFetches(QVSession* session);
int32_t qvsesOpenFetchCount(QVSession* session);
// The open fetch with that handle, or null.
QVTableInterface* qvsesOpenFetch(QVSession* session, int32_t handle);

// Fills a batch from a result set. Without a batch from the caller the
// batch line and the batch go out at once. 1, or 0 after the error reply
// was sent (the interface may then be closed and freed: the caller looks
// it up again by its handle).
int qvsesFetchRows(QVSession* session, QVTableInterface* tableInterface, int32_t rows, QVBatchRows* batch);
// The byte count as a length word, then the batch (freed in any case).
int qvacSendBatch(QVAgentConnection* connection, QVBatchRows* batch);

// Commands; argument: the frame after its letter, NUL after it.
void qvsesFetchNextBatch(QVAgentConnection* connection, const char* argument, uint32_t length);
void qvsesCancelFetch(QVAgentConnection* connection, const char* argument, uint32_t length);
void qvacDirectSQLWithFetch(QVAgentConnection* connection, char letter, const char* argument, uint32_t length);

// The executor's open-fetch seam and the table interfaces' session seam
// filled with the functions above (once, before sessions run).
void qvsesInstallFetchServices();
