/* Large-object handles: the text by which a stored BLOB, CLOB or large
 * CHARACTER value is named, "@'" + 24 hexadecimal digits + "'" (27
 * characters and the terminator). The last 8 digits are the object's size.
 *
 * Ownership: a handle made here is a block of the system allocator, freed by
 * qvcbhRelease; the handle inside a reply (qvcmdBlobHandle) belongs to the
 * reply. Nothing is locked; every function accepts NULL. */
#ifndef QVC_BLOB_HANDLE_H
#define QVC_BLOB_HANDLE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef char QVCBlobHandle;

#define QVC_BLOB_HANDLE_LENGTH 27

/* A copy of a 27-character handle text; NULL for any other length. */
QVCBlobHandle* qvcbhInitWithHandle(const char* text);
QVCBlobHandle* qvcbhMakeCopy(const QVCBlobHandle* handle);
/* Copies the text into buffer (28 bytes) and returns it; with no buffer the
 * handle itself; a NULL handle gives "". */
const char* qvcbhGetHandle(const QVCBlobHandle* handle, char* buffer);
/* The size in bytes that the last 8 digits give; 0 for NULL. */
int qvcbhBlobSize(const QVCBlobHandle* handle);
const char* qvcbhDescription(const QVCBlobHandle* handle);
void qvcbhRelease(QVCBlobHandle* handle);
/* The null marker: the NULL pointer that stands for SQL NULL. */
void* qvcNull(void);

#ifdef __cplusplus
}
#endif

#endif
