/*
 * Keeps large values outside their rows, each in a storage file that a 12-byte reference names.
 * Writers get a file from createFile, fill it, and then pack its number, creation version and
 * length into the reference. Readers unpack the reference, open the file and let
 * qvtBlobFileAccepted compare the two before a byte is read. The row functions only fetch a
 * column's reference and pass it to the same reader. A stream holds its file open between calls,
 * so it has to be closed by its user.
 */
#include "QVTBlobs.h"

#include <cstdlib>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "QVRowWrite.h"
#include "QVTDatabase.h"
#include "QVTKinds.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// A new, unlinked large-object file of the transaction.
IOFile* createFile(QVTTransaction* t, uint16_t zone) {
  // Refused before the error code is cleared, so an earlier code stays and none is set for this
  // refusal.
  if (t->access != QVTAccessReadWrite) return nullptr;
  qvtClearErrorCode(t);
  IOTransaction* io = qvtStorageTransaction(t);
  IOFile* f = io ? IOCreateFile(io, kQVLargeObjectFileType, zone) : nullptr;
  if (!f) return nullptr;
  // Set as soon as the file exists, so it holds even when the caller's write fails afterwards.
  t->changed = 1;
  IOUnlinkFile(f);
  return f;
}

void fillReference(QVTBlobRef* r, int32_t kind, IOFile* f, uint32_t length) {
  // Kind 2 and file 5 give 0x20000005. A kind above 15 would lose its upper bits in the shift.
  store_be32(r->bytes, uint32_t(kind) << QVTBlobKindShift | (uint32_t(IOFileNumber(f)) & kQVLargeObjectNumberMask));
  store_be32(r->bytes + 4, uint32_t(IOFileCreationVersion(f)));
  store_be32(r->bytes + 8, length);
}

IOFile* openForTransaction(QVTTransaction* t, int32_t number) {
  if (t->mode == 4 && t->snapshot) return IOOpenFileInSnapshot(t->snapshot->snapshot, number);
  return IOOpenFile(t->system, number);
}

// A column's reference, or null for NULL (and for a value of another size,
// which no large-object column holds).
const QVTBlobRef* columnReference(const uint8_t* value, uint32_t length) {
  if (!value || length != QVTBlobRefSize) return nullptr;
  // Not a copy: the result points into the row's own bytes and lasts no longer than they do.
  return reinterpret_cast<const QVTBlobRef*>(value);
}

const QVTBlobRef* currentReference(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, column, &length);
  return columnReference(value, length);
}

const QVTBlobRef* oldReference(QVTRow* row, uint32_t column) {
  return columnReference(qvtOldColumnValue(row, column), qvtOldColumnLength(row, column));
}

}  // namespace

// With own null, only a file that a stored row links can pass.
bool qvtBlobFileAccepted(IOFile* f, const QVTBlobRef* r, IOTransaction* own) {
  const uint64_t version = IOFileCreationVersion(f);
  return IOFileType(f) == kQVLargeObjectFileType && (version >> 32) == 0 && uint32_t(version) == qvtBlobRefStamp(r) &&
         IOFileSize(f) == qvtBlobRefLength(r) &&
         (IOFileLinkCount(f) > 0 || (own && IOFileTransaction(f) == own));
}

uint32_t qvtBlobRefKind(const QVTBlobRef* r) { return load_be32(r->bytes) >> QVTBlobKindShift; }
int32_t qvtBlobRefFile(const QVTBlobRef* r) { return int32_t(load_be32(r->bytes) & kQVLargeObjectNumberMask); }
uint32_t qvtBlobRefStamp(const QVTBlobRef* r) { return load_be32(r->bytes + 4); }
uint32_t qvtBlobRefLength(const QVTBlobRef* r) { return load_be32(r->bytes + 8); }

// The reference is filled only after the whole value is written, so on failure it keeps its former
// bytes.
bool qvtWriteBlob(QVTTransaction* t, int32_t kind, QVTBlobRef* r, const void* bytes, uint32_t length,
                  uint16_t zone) {
  IOFile* f = createFile(t, zone);
  if (!f) return false;
  const bool ok = IOWrite(f, 0, bytes, length);
  if (ok) fillReference(r, kind, f, length);
  IOCloseFile(f);
  return ok;
}

uint8_t* qvtReadBlob(QVTTransaction* t, const QVTBlobRef* r) {
  qvtClearErrorCode(t);
  IOFile* f = openForTransaction(t, qvtBlobRefFile(r));
  if (!f) return nullptr;
  // The length must be the file's too: a shorter file would be read past.
  if (!qvtBlobFileAccepted(f, r, t->storageTransaction)) {
    IOCloseFile(f);
    qvtSetError(t, QVTErrorReadChanged);
    return nullptr;
  }
  const uint32_t length = qvtBlobRefLength(r);
  // At least one byte is asked for, since malloc(0) may return null and an empty value would then
  // look like a failed allocation.
  auto* bytes = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!bytes) ksBugCheck("Cannot read blob");
  // A block the database file no longer holds: the storage marked the
  // database damaged, and the reader is told so.
  if (length && !IORead(f, 0, bytes, length)) {
    free(bytes);
    IOCloseFile(f);
    qvtSetError(t, QVTErrorTableDamaged);
    return nullptr;
  }
  IOCloseFile(f);
  return bytes;
}

QVTBlobStream* qvtBlobStreamCreate(QVTTransaction* t, int32_t kind, uint16_t zone) {
  IOFile* f = createFile(t, zone);
  if (!f) return nullptr;
  return new QVTBlobStream{kind, f, 0};
}

uint32_t qvtBlobStreamWrite(QVTBlobStream* s, const void* bytes, uint32_t length) {
  // A zero length returns 0 just as a failed write does; the position moves only after a complete
  // write.
  if (length == 0 || !IOWrite(s->file, s->position, bytes, length)) return 0;
  s->position += length;
  return length;
}

// The length is the caller's and not the stream's position. Readers compare it with the file's
// size, so any other value makes a reference they refuse. Call this before the stream is closed,
// as it reads the open file.
void qvtBlobStreamReferenceWithLength(QVTBlobStream* s, QVTBlobRef* r, uint32_t length) {
  fillReference(r, s->kind, s->file, length);
}

QVTBlobStream* qvtOpenBlobStream(QVTDatabase* database, QVTTransaction* t, const QVTBlobRef* r) {
  if (t) qvtClearErrorCode(t);
  // Without a transaction only linked files are accepted and no error is recorded. With one, a
  // missing file gives the same error as a stale reference, unlike in qvtReadBlob.
  IOFile* f = t ? openForTransaction(t, qvtBlobRefFile(r)) : IOOpenFile(database->system, qvtBlobRefFile(r));
  if (!f || !qvtBlobFileAccepted(f, r, t ? t->storageTransaction : nullptr)) {
    if (f) IOCloseFile(f);
    if (t) qvtSetError(t, QVTErrorReadChanged);
    return nullptr;
  }
  return new QVTBlobStream{int32_t(qvtBlobRefKind(r)), f, 0};
}

uint32_t qvtBlobStreamRead(QVTBlobStream* s, void* buffer, uint32_t length) {
  const uint64_t size = IOFileSize(s->file);
  // Tested first so that the subtraction below cannot wrap. With size 100 and position 90, a
  // request for 20 is cut to 10, and the next call returns 0.
  if (s->position >= size) return 0;
  if (length > size - s->position) length = uint32_t(size - s->position);
  if (!IORead(s->file, s->position, buffer, length)) return 0;
  s->position += length;
  return length;
}

// The position is not checked against the size; past the end, the next read returns 0.
uint32_t qvtBlobStreamSeek(QVTBlobStream* s, uint32_t position) { return s->position = position; }

void qvtBlobStreamClose(QVTBlobStream* s) {
  if (!s) return;
  IOCloseFile(s->file);
  delete s;
}

bool qvtWriteBlobService(void* transaction, int32_t kind, QVTBlobRef* reference, const void* bytes,
                         uint32_t length, int32_t zone) {
  // The range is tested before the zone is narrowed to 16 bits, where 65536 would turn into 0.
  if (!transaction || zone < 0 || zone > 0xFFFF) return false;
  return qvtWriteBlob(static_cast<QVTTransaction*>(transaction), kind, reference, bytes, length, uint16_t(zone));
}

uint32_t qvtBlobLength(QVTRow* row, uint32_t column) {
  const QVTBlobRef* r = currentReference(row, column);
  return r ? qvtBlobRefLength(r) : 0;
}

// Null stands for NULL and for a failed read alike; the caller frees any other result.
uint8_t* qvtBlobValue(QVTRow* row, uint32_t column) {
  const QVTBlobRef* r = currentReference(row, column);
  return r ? qvtReadBlob(row->handle->transaction, r) : nullptr;
}

uint32_t qvtOldBlobLength(QVTRow* row, uint32_t column) {
  const QVTBlobRef* r = oldReference(row, column);
  return r ? qvtBlobRefLength(r) : 0;
}

uint8_t* qvtOldBlobValue(QVTRow* row, uint32_t column) {
  const QVTBlobRef* r = oldReference(row, column);
  return r ? qvtReadBlob(row->handle->transaction, r) : nullptr;
}
