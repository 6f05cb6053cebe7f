// The locked B-tree operations of the storage API: each checks that the
// file is a B-tree file (and, for changes, that it is connected) and holds
// the file's mutex for the call.
#include "IOBTree.h"
#include "KSThread.h"

namespace {

bool isTree(IOFile* file) { return file && file->organisation == IOFileBTree; }
// The order matters: isTree rejects a null file before the transaction field is read.
bool canChange(IOFile* file) { return isTree(file) && file->transaction; }

}  // namespace

uint64_t IOBTCount(IOFile* file) { return isTree(file) ? iobtCount(file) : 0; }
uint32_t IOBTValueSize(IOFile* file) { return isTree(file) ? file->tree->valueSize : 0; }

// Gives false for a refused file and also when the key is already present; the stored value is
// then left as it was. The position comes from the key alone, so the value must sort where the key
// does.
bool IOBTInsert(IOFile* file, void* compareArgument, const void* key, const void* value) {
  if (!canChange(file)) return false;
  KSMutexGuard guard(file->mutex);
  return iobtInsertKey(file, compareArgument, key, value);
}

bool IOBTRemove(IOFile* file, void* compareArgument, const void* key) {
  if (!canChange(file)) return false;
  KSMutexGuard guard(file->mutex);
  return iobtRemoveKey(file, compareArgument, key);
}

// Does not rebuild the tree, unlike IOBTChangePageSize.
bool IOBTSetPageSize(IOFile* file, uint32_t bytes) {
  if (!canChange(file)) return false;
  KSMutexGuard guard(file->mutex);
  return ioSetPageSize(file, bytes);
}

// Copies the values into a new tree, polling cancel (which may be null) after each one. Cancelling
// drops the new tree, restores the old page size and gives false. The mutex is held throughout, so
// whoever sets cancel must not wait for it.
bool IOBTChangePageSize(IOFile* file, uint32_t bytes, const volatile int* cancel) {
  if (!canChange(file)) return false;
  KSMutexGuard guard(file->mutex);
  return ioChangePageSize(file, bytes, cancel);
}

bool IOBTSetCacheParameters(IOFile* file, uint32_t minimum, uint32_t maximum, uint32_t percent) {
  if (!canChange(file)) return false;
  KSMutexGuard guard(file->mutex);
  cacheSetParameters(file, minimum, maximum, percent);
  return true;
}

uint32_t IOBTPreload(IOFile* file) {
  if (!isTree(file)) return 0;
  KSMutexGuard guard(file->mutex);
  return cachePreload(file);
}

IOBTCursor* IOBTNewCursor(IOFile* file) { return isTree(file) ? iobtNewCursor(file) : nullptr; }
void IOBTFreeCursor(IOBTCursor* cursor) { iobtFreeCursor(cursor); }

bool IOBTSearch(IOBTCursor* cursor, void* compareArgument, const void* key) {
  if (!cursor) return false;
  KSMutexGuard guard(cursor->file->mutex);
  return iobtSearch(cursor, compareArgument, key);
}

const uint8_t* IOBTNext(IOBTCursor* cursor) {
  if (!cursor) return nullptr;
  KSMutexGuard guard(cursor->file->mutex);
  return iobtNext(cursor);
}

const uint8_t* IOBTPrev(IOBTCursor* cursor) {
  if (!cursor) return nullptr;
  KSMutexGuard guard(cursor->file->mutex);
  return iobtPrev(cursor);
}

// A cursor whose stamp is current inserts at its position without a search, so it must already
// stand where the value belongs.
bool IOBTInsertWithCursor(IOBTCursor* cursor, const void* value) {
  if (!cursor || !canChange(cursor->file)) return false;
  KSMutexGuard guard(cursor->file->mutex);
  return iobtInsert(cursor, value);
}

// Leaves the cursor on the value after the removed one, or at the end.
bool IOBTRemoveCurrent(IOBTCursor* cursor) {
  if (!cursor || !canChange(cursor->file)) return false;
  KSMutexGuard guard(cursor->file->mutex);
  return iobtRemoveCurrent(cursor);
}
