// Large objects over the wire: uploads (`G`, `H`, `I`), whole reads (`J`)
// and piece reads (`e`). The bytes travel raw after the request or the
// reply frame, through the socket's cipher, in pieces of at most
// QVAC_BLOB_PIECE bytes, so neither side holds a whole object.
//
// Upload (qvacReceiveBLOB), argument: the byte count n (decimal), then n raw
// bytes. The count is read as an unsigned 64-bit number; a negative one or
// one above 2^31 - 1 is refused with "00001$emsg=405" before anything is
// read. Without a current session the n bytes are read and dropped and the
// answer is "00000$emsg=335", so the connection stays in step. Otherwise
// the connection's explicit transaction is begun for the session, a new
// object of kind letter - 61 (10 large CHARACTER, 11 BLOB, 12 CLOB) is made
// in it and its handle fixed before the first byte arrives. With a
// transaction log the transaction's log gets one record: the header
// "#<0<zone>,<n>,@'<handle>'>" and the n bytes, which the request reader
// reads back at roll-forward as an inline object written anew in that disk
// zone (QVInlineObjects.h).
//
// What a failure leaves: an object that cannot be made or written (a
// read-only transaction, a full disk) answers "00001$emsg=407" after the
// rest of the bytes were read and dropped (its log record stays whole, an
// object nothing names). A failed receive answers "00001$emsg=408", rolls
// the connection's transaction back (the object and its half record go
// with it) and ends the connection: the socket's cipher is out of step.
//
// Reads (qvacReturnBLOB, qvacReturnBLOBChunk) open the object in the
// connection's explicit transaction when there is one (objects uploaded in
// it are visible before commit), else in the committed database. A handle
// that is malformed, unknown or stale answers "00001$emsg=51" and leaves
// the transaction as it was. `e` takes "<handle>$<offset>$<length>": not
// three fields, or a number refused as above, is "00001$emsg=405"; the
// length is clipped to the object in 64-bit arithmetic, so nothing past
// its end is read. A failed send is logged ("Failed to return BLOB to
// agent") and ends the connection.
//
// Runs on the connection's thread; the transaction is the connection's.
#pragma once

#include <cstdint>

struct QVAgentConnection;

constexpr uint32_t QVAC_BLOB_PIECE = 262144;

// Error numbers of the transfers.
// (51, no such object, is QVERR_NO_SUCH_LARGE_OBJECT of QVResultBatches.h.)
enum : int32_t {
  QVAC_ERR_OBJECT_NOT_STORED = 407,
  QVAC_ERR_OBJECT_NOT_RECEIVED = 408,
};

// letter: 'G', 'H' or 'I'; argument: the frame after its letter (length
// bytes, NUL after them).
void qvacReceiveBLOB(QVAgentConnection* connection, char letter, const char* argument, uint32_t length);
// `J` and `e`; the caller has checked the session.
void qvacReturnBLOB(QVAgentConnection* connection, const char* argument, uint32_t length);
void qvacReturnBLOBChunk(QVAgentConnection* connection, const char* argument, uint32_t length);
