// Large objects: one file of type 8 a value, named by a 12-byte reference
// that a row stores and clients hold as a handle.
//
// Reference, three big-endian words:
//   word 0  bits 31-28 the writer's kind, bits 27-0 the file number
//   word 1  the low word of the file's creation version (the stamp)
//   word 2  the value's length in bytes
// A reference is accepted only while its file is a large-object file whose
// creation version has high word 0 and low word equal to the stamp: a
// number reused by a new file after the first was removed has another
// version (379). The type check keeps a guessed stamp and size from naming
// a table's own files.
//
// Life: a new file is born unlinked in the transaction's storage
// transaction, so it is removed at commit unless a stored row links it,
// and never existed after a rollback. Streams are used on the session's
// thread and released by qvtBlobStreamClose.
//
// Fatal: a failed read of a large-object file ("Cannot read blob").
#pragma once

#include <cstdint>

struct IOFile;
struct IOTransaction;
struct QVTDatabase;
struct QVTRow;
struct QVTTransaction;

struct QVTBlobRef {
  uint8_t bytes[12];
};

inline constexpr uint32_t QVTBlobKindShift = 28;

uint32_t qvtBlobRefKind(const QVTBlobRef* reference);
int32_t qvtBlobRefFile(const QVTBlobRef* reference);
uint32_t qvtBlobRefStamp(const QVTBlobRef* reference);
uint32_t qvtBlobRefLength(const QVTBlobRef* reference);

// Whether an open file is the large object the reference names: type 8,
// the whole creation version and the size as the reference says, and
// either linked by a stored row or made by the storage transaction own (a
// new object of another transaction is not the caller's to see).
bool qvtBlobFileAccepted(IOFile* file, const QVTBlobRef* reference, IOTransaction* own);

// False (nothing done) unless the transaction is read-write or when the
// file cannot be made.
bool qvtWriteBlob(QVTTransaction* transaction, int32_t kind, QVTBlobRef* reference, const void* bytes,
                  uint32_t length, uint16_t zone);
// New memory (free with ::free) holding the value; null for a missing file
// (no error) and for a stale or foreign reference (379).
uint8_t* qvtReadBlob(QVTTransaction* transaction, const QVTBlobRef* reference);

// The seam of the request reader (QVStorageServices of the SQL language):
// qvtWriteBlob with the transaction untyped and the zone checked (false
// outside 0 to 0xFFFF).
bool qvtWriteBlobService(void* transaction, int32_t kind, QVTBlobRef* reference, const void* bytes,
                         uint32_t length, int32_t zone);

// Large-object columns of a row. The length is word 2 of the reference, 0
// for NULL; the value is qvtReadBlob of the reference in the row's
// transaction, null for NULL. The Old forms read the column as it was
// before the transaction changed the row.
uint32_t qvtBlobLength(QVTRow* row, uint32_t column);
uint8_t* qvtBlobValue(QVTRow* row, uint32_t column);
uint32_t qvtOldBlobLength(QVTRow* row, uint32_t column);
uint8_t* qvtOldBlobValue(QVTRow* row, uint32_t column);

struct QVTBlobStream {
  int32_t kind;
  IOFile* file;
  uint32_t position;
};

QVTBlobStream* qvtBlobStreamCreate(QVTTransaction* transaction, int32_t kind, uint16_t zone);
uint32_t qvtBlobStreamWrite(QVTBlobStream* stream, const void* bytes, uint32_t length);
void qvtBlobStreamReferenceWithLength(QVTBlobStream* stream, QVTBlobRef* reference, uint32_t length);
// A stream for reading at 0, or null: the file must exist and match the
// stamp and the length; otherwise 379 on the transaction when there is one.
QVTBlobStream* qvtOpenBlobStream(QVTDatabase* database, QVTTransaction* transaction, const QVTBlobRef* reference);
uint32_t qvtBlobStreamRead(QVTBlobStream* stream, void* buffer, uint32_t length);
uint32_t qvtBlobStreamSeek(QVTBlobStream* stream, uint32_t position);
void qvtBlobStreamClose(QVTBlobStream* stream);
