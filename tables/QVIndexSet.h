// The index set interface: every index of a table lives in one set of one
// of two kinds, the expanded kind (a file per index, magic 0x6BBE6BBE) and
// the paged kind (one shared file, magic 0x3BBE3BBE). Sets, members and
// cursors begin with a pointer to their kind's QVIndexOperations, whose
// first word is the kind's magic; every interface function dispatches
// through it, so callers never look inside a set.
//
// A kind registers its table with qvixRegisterKind when it is built; until
// then a file of that kind opens as no set (null, with a logged reason), the
// same answer as for a file of neither magic.
//
// Locking: none here; callers hold the owning physical table's mutex.
#pragma once

#include <cstdint>

struct IOSnapshot;
struct IOSystem;
struct IOTransaction;
struct QVPhysicalTable;

constexpr uint32_t kQVExpandedIndexMagic = 0x6BBE6BBE;
constexpr uint32_t kQVPagedIndexMagic = 0x3BBE3BBE;

struct QVTableIndex;

// The set-level slots the physical table calls, in slot order; member and
// cursor slots join with the kinds that fill them.
struct QVIndexOperations {
  uint32_t magic;
  QVTableIndex* (*create)(IOTransaction* transaction, uint16_t zone, QVPhysicalTable* table);       // 0
  QVTableIndex* (*open)(IOSystem* system, QVPhysicalTable* table, int32_t fileNumber);               // 1
  QVTableIndex* (*openInSnapshot)(IOSnapshot* snapshot, QVPhysicalTable* table, int32_t fileNumber); // 2
  void* (*firstIndex)(QVTableIndex* set);                                                            // 6
  int32_t (*fileNumber)(QVTableIndex* set);                                                          // 15
  bool (*unlink)(QVTableIndex* set);                                                                 // 16
  void (*release)(QVTableIndex* set);                                                                // 17
  bool (*connect)(QVTableIndex* set, IOTransaction* transaction);                                    // 18
  bool (*commit)(QVTableIndex* set);                                                                 // 19
  bool (*rollback)(QVTableIndex* set);                                                               // 20
  bool (*setDiskZone)(QVTableIndex* set, uint16_t zone, uint16_t oldZone);                           // 39
  int (*setCipher)(QVTableIndex* set, int kind, int random, const uint8_t* key, const volatile int* cancel);  // 41
  int (*clearCipher)(QVTableIndex* set, const volatile int* cancel);                                 // 42
  void (*preload)(QVTableIndex* set);                                                                // 43
};

struct QVTableIndex {
  const QVIndexOperations* operations;
};

// Installs the table of a kind (by its magic); null takes it away.
void qvixRegisterKind(uint32_t magic, const QVIndexOperations* operations);

// Kind flag 0: the paged kind; any other value: the expanded kind. Null when
// the kind is not built.
QVTableIndex* qvixCreate(IOTransaction* transaction, uint16_t zone, QVPhysicalTable* table, int kindFlag);
QVTableIndex* qvixOpen(IOSystem* system, QVPhysicalTable* table, int32_t fileNumber);
QVTableIndex* qvixOpenInSnapshot(IOSnapshot* snapshot, QVPhysicalTable* table, int32_t fileNumber);
uint32_t qvixKind(const void* object);

void* qvixFirstIndex(QVTableIndex* set);  // null for a null set
int32_t qvixFileNumber(QVTableIndex* set);
bool qvixUnlink(QVTableIndex* set);
void qvixRelease(QVTableIndex* set);
bool qvixConnect(QVTableIndex* set, IOTransaction* transaction);
bool qvixCommit(QVTableIndex* set);
bool qvixRollback(QVTableIndex* set);
bool qvixSetDiskZone(QVTableIndex* set, uint16_t zone, uint16_t oldZone);
int qvixSetCipher(QVTableIndex* set, int kind, int random, const uint8_t* key, const volatile int* cancel);  // 1 for null
int qvixClearCipher(QVTableIndex* set, const volatile int* cancel);  // 1 for null
void qvixPreload(QVTableIndex* set);
