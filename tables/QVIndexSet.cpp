// Dispatch of the index set interface by kind.
#include "QVIndexSet.h"

#include <atomic>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"

namespace {

std::atomic<const QVIndexOperations*> expandedKind{nullptr};
std::atomic<const QVIndexOperations*> pagedKind{nullptr};

const QVIndexOperations* kindOf(uint32_t magic) {
  if (magic == kQVExpandedIndexMagic) return expandedKind.load();
  if (magic == kQVPagedIndexMagic) return pagedKind.load();
  return nullptr;
}

// The first word of the file names its kind; the reference taken to read
// it is closed again, since a kind's open takes its own.
const QVIndexOperations* kindOfFile(IOFile* file, int32_t number) {
  if (!file) return nullptr;
  uint8_t word[4];
  const QVIndexOperations* ops = nullptr;
  if (IORead(file, 0, word, 4)) {
    uint32_t magic = load_be32(word);
    ops = kindOf(magic);
    if (!ops)
      ksLogMessage("qvixOpen: index file %d has magic 0x%08x, no index kind opens it", int(number), unsigned(magic));
  }
  IOCloseFile(file);
  return ops;
}

}  // namespace

void qvixRegisterKind(uint32_t magic, const QVIndexOperations* ops) {
  if (magic == kQVExpandedIndexMagic) expandedKind.store(ops);
  else if (magic == kQVPagedIndexMagic) pagedKind.store(ops);
  else ksBugCheck("qvixRegisterKind: unknown kind 0x%08x", unsigned(magic));
}

QVTableIndex* qvixCreate(IOTransaction* transaction, uint16_t zone, QVPhysicalTable* table, int kindFlag) {
  const QVIndexOperations* ops = kindOf(kindFlag == 0 ? kQVPagedIndexMagic : kQVExpandedIndexMagic);
  if (!ops) {
    ksLogMessage("%s", "qvixCreate: this index kind is not available");
    return nullptr;
  }
  return ops->create(transaction, zone, table);
}

QVTableIndex* qvixOpen(IOSystem* system, QVPhysicalTable* table, int32_t number) {
  const QVIndexOperations* ops = kindOfFile(IOOpenFile(system, number), number);
  return ops ? ops->open(system, table, number) : nullptr;
}

QVTableIndex* qvixOpenInSnapshot(IOSnapshot* snapshot, QVPhysicalTable* table, int32_t number) {
  const QVIndexOperations* ops = kindOfFile(IOOpenFileInSnapshot(snapshot, number), number);
  return ops ? ops->openInSnapshot(snapshot, table, number) : nullptr;
}

uint32_t qvixKind(const void* object) {
  return (*static_cast<const QVIndexOperations* const*>(object))->magic;
}

void* qvixFirstIndex(QVTableIndex* s) { return s ? s->operations->firstIndex(s) : nullptr; }
int32_t qvixFileNumber(QVTableIndex* s) { return s->operations->fileNumber(s); }
bool qvixUnlink(QVTableIndex* s) { return s->operations->unlink(s); }
void qvixRelease(QVTableIndex* s) { s->operations->release(s); }
bool qvixConnect(QVTableIndex* s, IOTransaction* t) { return s->operations->connect(s, t); }
bool qvixCommit(QVTableIndex* s) { return s->operations->commit(s); }
bool qvixRollback(QVTableIndex* s) { return s->operations->rollback(s); }
bool qvixSetDiskZone(QVTableIndex* s, uint16_t zone, uint16_t oldZone) {
  return s->operations->setDiskZone(s, zone, oldZone);
}
int qvixSetCipher(QVTableIndex* s, int kind, int random, const uint8_t* key, const volatile int* cancel) {
  return s ? s->operations->setCipher(s, kind, random, key, cancel) : 1;
}
int qvixClearCipher(QVTableIndex* s, const volatile int* cancel) {
  return s ? s->operations->clearCipher(s, cancel) : 1;
}
void qvixPreload(QVTableIndex* s) { s->operations->preload(s); }
