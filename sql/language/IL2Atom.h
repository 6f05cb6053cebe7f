// Checked nodes (IL2Atom) and the IL2 zone.
//
// Same shape as parse nodes: word 0 the word count, word 1 the kind (0 for a
// null node and for a zone mark), then slots; each word is an 8-byte cell as
// in IL1Atom.h, byte payloads packed densely. Checked kinds have no table:
// each consumer knows the layouts it reads. Kinds used here: 1 list (items in
// words 2 ..), 51 type node (slot 1 the code; 50 answers for a missing
// type), 240 string (slot 1 the text; a copied text starts at word 3), 241
// bit value (slot 1 byte count, slot 2 bytes), 29-32 column descriptors.
//
// Zone: a chain of blocks like the IL1 zone, except that blocks may come from
// a memory zone; a new block inherits the memory zone of the block it is
// chained to. Packed parse trees and their unpacked copies live here too.
// One context, one thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVNodeZones.h"

struct QVDecimal;
struct IL2Atom;

struct IL2Zone {
  uint32_t freePtr;   // cells handed out
  uint32_t capacity;  // cells of storage, which follows this header
  IL2Zone* prevZone;  // older block, null for the first
  KSZone* memZone;    // zone the block came from, null for the common allocator
  uint64_t reserved;  // keeps the cells 16-byte aligned
};

enum : int {
  IL2KindList = 1,
  IL2KindType = 51,
  IL2KindString = 240,
  IL2KindBitValue = 241,
  IL2MissingTypeCode = 50,
};

using IL2Value = QVNodeValue;

// ---- Zone
IL2Zone* il2AllocZone(uint32_t words);                     // common allocator, 2048 for 0
IL2Zone* il2AllocZoneIn(KSZone* memZone, uint32_t words);  // from memZone, 2048 for 0
uint64_t* il2ZoneStorage(IL2Zone* block);
IL2Atom* allocNode(QVNodeZones* context, uint32_t n, int kind);
void* il2AllocWords(QVNodeZones* context, uint32_t n);  // a block of exactly n (2048 for 0) when full
void il2SetMark(QVNodeZones* context);
// As il1ResetZone; also forgets the shared BOOLEAN type node when it was
// made after the mark.
IL2Zone* il2ResetZone(QVNodeZones* context);
void il2ReleaseZone(IL2Zone* block, IL2Zone* until);

// ---- Constructors
IL2Atom* il2Make0(QVNodeZones* context, int kind);
IL2Atom* il2Make1(QVNodeZones* context, int kind, IL2Value a);
IL2Atom* il2Make2(QVNodeZones* context, int kind, IL2Value a, IL2Value b);
IL2Atom* il2Make3(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c);
IL2Atom* il2Make4(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d);
IL2Atom* il2Make5(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d,
                  IL2Value e);
IL2Atom* il2Make6(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d,
                  IL2Value e, IL2Value f);
IL2Atom* il2Make7(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d,
                  IL2Value e, IL2Value f, IL2Value g);
IL2Atom* il2Make8(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d,
                  IL2Value e, IL2Value f, IL2Value g, IL2Value h);
IL2Atom* il2MakeN(QVNodeZones* context, int kind, uint32_t slots);
IL2Atom* il2MakeSevenSlot(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c,
                          IL2Value d, IL2Value e, IL2Value f);
IL2Atom* il2MakeColumnDescr(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c,
                            IL2Value d, IL2Value e, IL2Value f);
IL2Atom* il2CopyNode(QVNodeZones* context, const IL2Atom* node);
IL2Atom* il2MakeBooleanNode(QVNodeZones* context, int kind, IL2Value a, IL2Value b);
IL2Atom* il2MakeValueNode(QVNodeZones* context, int kind, IL2Atom* typeNode, const QVDecimal* value);
IL2Atom* il2MakeList(QVNodeZones* context, uint32_t n);
IL2Atom* il2MakeStringRef(QVNodeZones* context, const char* text);
IL2Atom* il2MakeString(QVNodeZones* context, const void* bytes, uint32_t n);
IL2Atom* il2MakeStringFromText(QVNodeZones* context, const char* text);
IL2Atom* il2MakeBitValue(QVNodeZones* context, uint32_t byteCount, const void* bytes);

// ---- Accessors
int il2Kind(const IL2Atom* node);  // 0 for null
void il2SetKind(IL2Atom* node, int kind);
uint32_t il2WordCount(const IL2Atom* node);  // 0 for null
IL2Atom* il2Slot(const IL2Atom* node, int i);  // null for null
void il2SetSlot(IL2Atom* node, int i, IL2Value value);
int32_t il2SlotInt(const IL2Atom* node, int i);
void* il2SlotPtr(const IL2Atom* node, int i);
uint64_t* il2SlotAddress(IL2Atom* node, int i);
const uint64_t* il2SlotAddress(const IL2Atom* node, int i);
IL2Atom* il2SecondSlot(const IL2Atom* node);  // null for null
int il2TypeCode(const IL2Atom* typeNode);     // 50 for null
int il2ExprTypeCode(const IL2Atom* node);     // 50 when the node or its type node is null
IL2Atom* il2ListItem(const IL2Atom* list, int i);  // null outside 0 .. count - 1
void il2SetListItem(IL2Atom* list, int i, IL2Value value);
int il2ListCount(const IL2Atom* list);  // 0 for null
void il2RemoveListItem(IL2Atom* list, int i);
const char* il2StringText(const IL2Atom* node);
const char* il2SlotStringText(const IL2Atom* node, int i);
// Operands swapped: 0 <-> 5, 1 <-> 4, 2 and 3 unchanged, anything else 2.
int il2CommutedComparison(int code);
