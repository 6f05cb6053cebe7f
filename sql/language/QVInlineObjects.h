// Inline large objects of a request and the handle literals that name them.
//
// The transaction log carries a large object inline, in front of the
// statement that uses it, as the segment "#<0Z,L,@'KEY'>" followed by L raw
// bytes (or, with a first digit other than 0, 2L hexadecimal digits with an
// optional line end after every 80 decoded bytes). When such a request is
// tokenized the object is written anew in disk zone Z, and the handle
// literal @'KEY' later in the same request, or in a later request of the same
// context, is read as the new object's handle.
//
// Writes go through QVStorageServices (transactions and tables, set at
// start-up; tests set fakes). Without them a segment fails like a failed
// write: exception 407.
//
// Acceptance. The object has to be written while the request is tokenized,
// because its handle is part of the token texts. It is born unlinked in the
// session's transaction, so the storage drops it at commit unless a stored
// row links it, and a rollback drops it anyway. What must not outlive a
// rejected request is kept pending: the log segment (header with the new
// handle, then the raw bytes) and the dictionary entries the request made.
// The session calls qvtpCommitInlineObjects once the request is accepted
// (before running it): the segments go to the transaction log and the entries
// stay for later requests. qvtpDiscardInlineObjects, or the next qvtpTokenize
// without a commit, drops them.
//
// Bounds: the header's numbers are checked (zone 0 to 65534, a length within
// the bytes left in the request, a key of 24 characters) before anything
// is written; a malformed segment is a syntax error and ends the conversion.
// The dictionary keeps at most QVBLOB_DICTIONARY_LIMIT entries; when full, the
// oldest accepted entry is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVTBlobs.h"  // QVTBlobRef: the table layer's reference, three big-endian words

struct QVExecuteContext;
struct QVTokenParser;

struct QVStorageServices {
  // The session's current transaction, begun when it has none; NULL when none
  // can be had.
  void* (*qvacBeginTransaction)(void* session);
  // Writes length bytes as a new large object of the transaction in the disk
  // zone and fills the reference; false when nothing was written.
  bool (*qvtWriteBlob)(void* transaction, int32_t kind, QVTBlobRef* reference, const void* bytes,
                       uint32_t length, int32_t zone);
  // Appends the bytes to the transaction's log.
  void (*qvtLogStatement)(void* transaction, const char* text, uint32_t length);
};

// Installs the services (NULL: none); the caller keeps the record alive. Set
// before sessions run, read afterwards.
void qvtpSetStorageServices(const QVStorageServices* services);

constexpr int QVBLOB_HANDLE_LENGTH = 24;
constexpr int QVBLOB_DICTIONARY_LIMIT = 4096;

// The reference as 24 upper-case hexadecimal digits and a NUL: the kind as
// one digit, the file number as seven, the stamp and the length as eight.
void qvacBlobHandleText(const QVTBlobRef* reference, char out[QVBLOB_HANDLE_LENGTH + 1]);
// The reverse, for a handle a client sends: false unless the text is exactly
// 24 hexadecimal digits (either case).
bool qvacBlobHandleFromText(const char* text, size_t length, QVTBlobRef* reference);

// Request flow: the segments and entries of the request just tokenized.
void qvtpCommitInlineObjects(QVExecuteContext* context);
void qvtpDiscardInlineObjects(QVExecuteContext* context);
// Entries in the context's dictionary (accepted and pending).
int32_t qvtpInlineObjectCount(QVExecuteContext* context);

// For the token parser. The segment starts at text[at] ("#<"); length is the
// request's length. Returns the index at which conversion goes on, or length
// when it ends (after a malformed segment, or when the data reaches the end).
size_t qvtpReadInlineObject(QVTokenParser* parser, const unsigned char* text, size_t at, size_t length);
// Checks a handle literal's n characters (syntax error 4 at the first that is
// no hexadecimal digit; good ones are upper-cased in place) and, when the
// dictionary holds the body as a key, replaces it by the handle written for it
// and removes the entry.
void qvtpResolveBlobHandle(QVTokenParser* parser, uint16_t* body, uint32_t n);
// At the start of a request: pending entries and segments of a request that
// was never committed are dropped; an empty dictionary is released.
void qvtpStartInlineObjects(QVTokenParser* parser);
void qvtpReleaseInlineObjects(QVTokenParser* parser);
