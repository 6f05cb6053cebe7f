// Checked nodes and the IL2 zone. Words are 8-byte cells as in the IL1 zone
// (see IL1Atom.cpp); a block is one allocation, header then cells.
#include "IL2Atom.h"

#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "KSDiagnostics.h"
#include "KSZone.h"
#include "QVCommonAlloc.h"
#include "QVDecimal.h"
#include "QVPrint.h"

namespace {

static_assert(sizeof(IL2Zone) % 16 == 0, "cells follow the header at a 16-byte boundary");

// Size in 8-byte cells of a block whose caller asks for 0 words: 2048 cells are 16 KB after the
// header.
constexpr uint32_t kDefaultBlockWords = 2048;
// Size of a block chained when the current one is full, and the spare room added behind a node too
// big for such a block.
constexpr uint32_t kGrowthWords = 1024;
// A mark is laid out like a node: word count, kind 0, block address, free position.
constexpr uint32_t kMarkWords = 4;

inline uint64_t* cells(IL2Atom* node) { return reinterpret_cast<uint64_t*>(node); }
inline const uint64_t* cells(const IL2Atom* node) { return reinterpret_cast<const uint64_t*>(node); }

// The memory comes zeroed, and the constructors rely on that for slots they do not write. The
// block remembers its memZone because il2ReleaseZone picks the matching free routine from it.
IL2Zone* newBlock(KSZone* memZone, uint64_t words, IL2Zone* previous) {
  const size_t bytes = sizeof(IL2Zone) + size_t{words} * sizeof(uint64_t);
  void* memory = memZone != nullptr ? ksZoneCalloc(memZone, 1, bytes) : QVCommonCalloc(1, bytes, "IL2Zone");
  IL2Zone* block = static_cast<IL2Zone*>(memory);
  block->freePtr = 0;
  block->capacity = static_cast<uint32_t>(words);
  block->prevZone = previous;
  block->memZone = memZone;
  return block;
}

// Chains a block of the given size to the context's current one.
IL2Zone* chain(QVNodeZones* context, uint64_t words) {
  // The capacity field is 32 bits wide, so a larger count would be cut silently in newBlock.
  if (words > UINT32_MAX) ksBugCheck("IL2 zone: a block of %llu words", static_cast<unsigned long long>(words));
  IL2Zone* old = context->il2Zone;
  // A later block takes its memory from the same source as the one before it; context->memZone
  // matters only for the first block.
  IL2Zone* block = newBlock(old != nullptr ? old->memZone : context->memZone, words, old);
  context->il2Zone = block;
  return block;
}

// Does not check for room: the caller has already compared n with capacity - freePtr. Cells from
// freePtr on are zero, from the calloc or from the clearing in il2ResetZone.
uint64_t* take(IL2Zone* block, uint32_t n) {
  uint64_t* words = il2ZoneStorage(block) + block->freePtr;
  block->freePtr += n;
  return words;
}

// words counts the two header words and may exceed slots + 2; the remaining slots then stay zero.
// It must not be smaller, or the loop writes into cells beyond the node.
IL2Atom* makeSlots(QVNodeZones* context, int kind, uint32_t words, std::initializer_list<IL2Value> slots) {
  IL2Atom* node = allocNode(context, words, kind);
  uint64_t* c = cells(node) + 2;
  for (const IL2Value& v : slots) *c++ = v.bits;
  return node;
}

// Tells whether address lies in the block's cells from fromWord up to its capacity.
bool holds(IL2Zone* block, const void* address, uint32_t fromWord) {
  const uint64_t* storage = il2ZoneStorage(block);
  const uint64_t* at = static_cast<const uint64_t*>(address);
  return at >= storage + fromWord && at < storage + block->capacity;
}

}  // namespace

uint64_t* il2ZoneStorage(IL2Zone* block) { return reinterpret_cast<uint64_t*>(block + 1); }

IL2Zone* il2AllocZone(uint32_t words) {
  IL2Zone* block = newBlock(nullptr, words == 0 ? kDefaultBlockWords : words, nullptr);
  if (qvsrvDebugLevel > 4) qvprPrintf("il2AllocZone, zone=0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(block));
  return block;
}

IL2Zone* il2AllocZoneIn(KSZone* memZone, uint32_t words) {
  return newBlock(memZone, words == 0 ? kDefaultBlockWords : words, nullptr);
}

// n includes the two header words, so it is at least 2. Slots are zero on return. A node never
// spans blocks: with 6 cells free, a 10-word node goes to a new block and the 6 stay unused.
IL2Atom* allocNode(QVNodeZones* context, uint32_t n, int kind) {
  IL2Zone* block = context->il2Zone;
  if (block == nullptr || block->capacity - block->freePtr < n) {
    IL2Zone* old = block;
    // A node of 1500 words gets a block of 2524, leaving 1024 for its successors. The sum is made
    // in 64 bits so that a huge n reaches the check in chain instead of wrapping.
    block = chain(context, n > kGrowthWords ? uint64_t{n} + kGrowthWords : kGrowthWords);
    if (qvsrvDebugLevel > 4)
      qvprPrintf("allocNode, new IL2 zone, memZone=0x%016" PRIxPTR ", newZone=0x%016" PRIxPTR
                 ", oldZone=0x%016" PRIxPTR,
                 reinterpret_cast<uintptr_t>(block->memZone), reinterpret_cast<uintptr_t>(block),
                 reinterpret_cast<uintptr_t>(old));
  }
  uint64_t* node = take(block, n);
  node[0] = n;
  // Going through uint32_t keeps the upper half of the cell zero even for a negative kind; il2Kind
  // restores the sign.
  node[1] = static_cast<uint32_t>(kind);
  return reinterpret_cast<IL2Atom*>(node);
}

// Raw zeroed cells without a node header. Unlike allocNode, a new block is made exactly n words
// large, so it is full at once and the next allocation chains another.
void* il2AllocWords(QVNodeZones* context, uint32_t n) {
  IL2Zone* block = context->il2Zone;
  if (block == nullptr || block->capacity - block->freePtr < n)
    block = chain(context, n == 0 ? kDefaultBlockWords : n);
  return take(block, n);
}

// Records the point to which il2ResetZone returns. A later mark replaces the earlier one in the
// context.
void il2SetMark(QVNodeZones* context) {
  IL2Zone* block = context->il2Zone;
  if (block == nullptr || block->capacity - block->freePtr < kMarkWords) block = chain(context, kGrowthWords);
  uint64_t* mark = take(block, kMarkWords);
  mark[0] = kMarkWords;
  mark[1] = 0;
  mark[2] = reinterpret_cast<uintptr_t>(block);
  // Read after take, so the mark lies below the recorded position and survives the reset: with
  // freePtr at 100 it fills cells 100 to 103 and records 104.
  mark[3] = block->freePtr;
  context->il2Mark = reinterpret_cast<IL2Atom*>(mark);
  if (qvsrvDebugLevel > 4)
    qvprPrintf("il2SetMark, ec=0x%016" PRIxPTR ", zoneMark=0x%016" PRIxPTR ", zone=0x%016" PRIxPTR
               ", freePtr=%u",
               reinterpret_cast<uintptr_t>(context), reinterpret_cast<uintptr_t>(mark),
               reinterpret_cast<uintptr_t>(block), block->freePtr);
}

// Frees what was allocated since the mark, or without a mark empties the oldest block and frees
// the others. The mark stays set, so repeated resets return to the same point. Node pointers into
// the released part are dead afterwards.
IL2Zone* il2ResetZone(QVNodeZones* context) {
  IL2Zone* block = context->il2Zone;
  if (block == nullptr) return nullptr;
  IL2Zone* kept;
  uint32_t keptFree;
  if (context->il2Mark != nullptr) {
    kept = reinterpret_cast<IL2Zone*>(cells(context->il2Mark)[2]);
    keptFree = static_cast<uint32_t>(cells(context->il2Mark)[3]);
  } else {
    kept = block;
    while (kept->prevZone != nullptr) kept = kept->prevZone;
    keptFree = 0;
  }
  if (qvsrvDebugLevel > 4)
    qvprPrintf("il2ResetZone, zone=0x%016" PRIxPTR ", until=0x%016" PRIxPTR ", zoneMark=0x%016" PRIxPTR
               ", freePtr=0x%x",
               reinterpret_cast<uintptr_t>(block), reinterpret_cast<uintptr_t>(kept),
               reinterpret_cast<uintptr_t>(context->il2Mark), keptFree);
  // The shared BOOLEAN type node must not outlive the words it lives in.
  if (context->booleanType != nullptr) {
    // In the kept block only cells from keptFree on are given up, in newer blocks all of them.
    // This has to run before the release, since it walks the block headers.
    bool freed = holds(kept, context->booleanType, keptFree);
    for (IL2Zone* b = block; !freed && b != kept; b = b->prevZone) freed = holds(b, context->booleanType, 0);
    if (freed) context->booleanType = nullptr;
  }
  // The cells given up in the kept block are cleared before freePtr moves back, because later
  // nodes expect their unwritten slots to be zero.
  il2ReleaseZone(block, kept);
  if (keptFree < kept->freePtr)
    std::memset(il2ZoneStorage(kept) + keptFree, 0, size_t{kept->freePtr - keptFree} * sizeof(uint64_t));
  kept->freePtr = keptFree;
  context->il2Zone = kept;
  return kept;
}

// Frees from the newest block backwards and leaves until itself alone; a null until frees the
// whole chain. The context's il2Zone is not touched, so the caller must set it.
void il2ReleaseZone(IL2Zone* block, IL2Zone* until) {
  while (block != nullptr && block != until) {
    IL2Zone* previous = block->prevZone;
    if (qvsrvDebugLevel > 4) {
      qvprPrintf("il2ReleaseZone, zone->prevZone=0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(previous));
      qvprPrintf("   zone released=0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(block));
    }
    if (block->memZone != nullptr)
      ksZoneFree(block->memZone, block);
    else
      QVCommonFree(block);
    block = previous;
  }
}

// ---- Constructors

IL2Atom* il2Make0(QVNodeZones* context, int kind) { return allocNode(context, 2, kind); }
// The word count is the number of slots plus two for the header, here and in the constructors
// below.
IL2Atom* il2Make1(QVNodeZones* context, int kind, IL2Value a) { return makeSlots(context, kind, 3, {a}); }
IL2Atom* il2Make2(QVNodeZones* context, int kind, IL2Value a, IL2Value b) {
  return makeSlots(context, kind, 4, {a, b});
}
IL2Atom* il2Make3(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c) {
  return makeSlots(context, kind, 5, {a, b, c});
}
IL2Atom* il2Make4(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d) {
  return makeSlots(context, kind, 6, {a, b, c, d});
}
IL2Atom* il2Make5(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d,
                  IL2Value e) {
  return makeSlots(context, kind, 7, {a, b, c, d, e});
}
IL2Atom* il2Make6(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d,
                  IL2Value e, IL2Value f) {
  return makeSlots(context, kind, 8, {a, b, c, d, e, f});
}
IL2Atom* il2Make7(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d,
                  IL2Value e, IL2Value f, IL2Value g) {
  return makeSlots(context, kind, 9, {a, b, c, d, e, f, g});
}
IL2Atom* il2Make8(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c, IL2Value d,
                  IL2Value e, IL2Value f, IL2Value g, IL2Value h) {
  return makeSlots(context, kind, 10, {a, b, c, d, e, f, g, h});
}
IL2Atom* il2MakeN(QVNodeZones* context, int kind, uint32_t slots) { return allocNode(context, slots + 2, kind); }
// Nine words make seven slots; the seventh is left zero.
IL2Atom* il2MakeSevenSlot(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c,
                          IL2Value d, IL2Value e, IL2Value f) {
  return makeSlots(context, kind, 9, {a, b, c, d, e, f});
}
// Eleven words make nine slots; slots 7 to 9 are left zero.
IL2Atom* il2MakeColumnDescr(QVNodeZones* context, int kind, IL2Value a, IL2Value b, IL2Value c,
                            IL2Value d, IL2Value e, IL2Value f) {
  return makeSlots(context, kind, 11, {a, b, c, d, e, f});
}

// A shallow copy: pointers in the slots are copied as they are, so both nodes share their
// children.
IL2Atom* il2CopyNode(QVNodeZones* context, const IL2Atom* node) {
  if (node == nullptr) return nullptr;
  const uint32_t words = il2WordCount(node);
  IL2Atom* copy = allocNode(context, words, il2Kind(node));
  std::memcpy(cells(copy) + 2, cells(node) + 2, size_t{words - 2} * sizeof(uint64_t));
  return copy;
}

// The type node, with code 1 in its slot, is made on first use and shared by later nodes until
// il2ResetZone drops it.
IL2Atom* il2MakeBooleanNode(QVNodeZones* context, int kind, IL2Value a, IL2Value b) {
  if (context->booleanType == nullptr) context->booleanType = makeSlots(context, IL2KindType, 3, {1});
  return makeSlots(context, kind, 5, {context->booleanType, a, b});
}

// With a value the node has 8 words: header, type in cell 2, and the decimal's bytes from cell 3
// on, with room for 40. Without one, cell 3 stays zero.
IL2Atom* il2MakeValueNode(QVNodeZones* context, int kind, IL2Atom* typeNode, const QVDecimal* value) {
  IL2Atom* node = makeSlots(context, kind, value != nullptr ? 8 : 4, {typeNode});
  if (value != nullptr) std::memcpy(cells(node) + 3, value, sizeof(QVDecimal));
  return node;
}

IL2Atom* il2MakeList(QVNodeZones* context, uint32_t n) { return allocNode(context, n + 2, IL2KindList); }

// Keeps only the pointer, so text must live as long as the node; il2MakeString copies instead.
IL2Atom* il2MakeStringRef(QVNodeZones* context, const char* text) {
  return makeSlots(context, IL2KindString, 3, {text});
}

IL2Atom* il2MakeString(QVNodeZones* context, const void* bytes, uint32_t n) {
  if (bytes == nullptr) n = 0;
  // The text is counted in 4-byte words but stored in 8-byte cells, so there is room to spare: 5
  // bytes give 2 + 3 = 5 words, with 16 bytes for text and terminator. Null bytes give an empty
  // string, not a null text.
  IL2Atom* node = allocNode(context, (n + 4) / 4 + 3, IL2KindString);
  char* text = reinterpret_cast<char*>(cells(node) + 3);
  if (n > 0) std::memcpy(text, bytes, n);  // zone words are zero: terminated
  cells(node)[2] = reinterpret_cast<uintptr_t>(text);
  return node;
}

IL2Atom* il2MakeStringFromText(QVNodeZones* context, const char* text) {
  return il2MakeString(context, text, text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)));
}

// The bytes are not copied; slot 2 holds their address.
IL2Atom* il2MakeBitValue(QVNodeZones* context, uint32_t byteCount, const void* bytes) {
  return makeSlots(context, IL2KindBitValue, 4, {byteCount, bytes});
}

// ---- Accessors

int il2Kind(const IL2Atom* node) {
  return node == nullptr ? 0 : static_cast<int32_t>(static_cast<uint32_t>(cells(node)[1]));
}
void il2SetKind(IL2Atom* node, int kind) { cells(node)[1] = static_cast<uint32_t>(kind); }
uint32_t il2WordCount(const IL2Atom* node) { return node == nullptr ? 0 : static_cast<uint32_t>(cells(node)[0]); }
// Slots count from 1, so slot i is cell i + 1. The index is not checked against the word count.
IL2Atom* il2Slot(const IL2Atom* node, int i) {
  return node == nullptr ? nullptr : reinterpret_cast<IL2Atom*>(static_cast<uintptr_t>(cells(node)[i + 1]));
}
void il2SetSlot(IL2Atom* node, int i, IL2Value value) { cells(node)[i + 1] = value.bits; }
// Takes the low 32 bits as a signed number. Unlike il2Slot, it needs a non-null node.
int32_t il2SlotInt(const IL2Atom* node, int i) {
  return static_cast<int32_t>(static_cast<uint32_t>(cells(node)[i + 1]));
}
void* il2SlotPtr(const IL2Atom* node, int i) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(cells(node)[i + 1]));
}
uint64_t* il2SlotAddress(IL2Atom* node, int i) { return cells(node) + i + 1; }
const uint64_t* il2SlotAddress(const IL2Atom* node, int i) { return cells(node) + i + 1; }
IL2Atom* il2SecondSlot(const IL2Atom* node) { return il2Slot(node, 2); }
int il2TypeCode(const IL2Atom* typeNode) {
  return typeNode == nullptr ? IL2MissingTypeCode : il2SlotInt(typeNode, 1);
}
int il2ExprTypeCode(const IL2Atom* node) { return il2TypeCode(il2Slot(node, 1)); }

// Items count from 0, so item 0 is the same cell as slot 1. An index out of range gives null.
IL2Atom* il2ListItem(const IL2Atom* list, int i) {
  if (list == nullptr || i < 0 || i >= il2ListCount(list)) return nullptr;
  return reinterpret_cast<IL2Atom*>(static_cast<uintptr_t>(cells(list)[i + 2]));
}
void il2SetListItem(IL2Atom* list, int i, IL2Value value) { cells(list)[i + 2] = value.bits; }
int il2ListCount(const IL2Atom* list) { return list == nullptr ? 0 : static_cast<int>(il2WordCount(list)) - 2; }

// Closes the gap and shortens the node: removing item 1 of A, B, C leaves A, C and a word count of
// 4 instead of 5. The cell freed at the end is not reused before a reset.
void il2RemoveListItem(IL2Atom* list, int i) {
  const int count = il2ListCount(list);
  if (i < 0 || i >= count) return;
  uint64_t* items = cells(list) + 2;
  std::memmove(items + i, items + i + 1, size_t(count - i - 1) * sizeof(uint64_t));
  items[count - 1] = 0;
  cells(list)[0] = il2WordCount(list) - 1;
}

const char* il2StringText(const IL2Atom* node) {
  return node == nullptr ? nullptr : static_cast<const char*>(il2SlotPtr(node, 1));
}
const char* il2SlotStringText(const IL2Atom* node, int i) {
  return node == nullptr ? nullptr : il2StringText(il2Slot(node, i));
}

// For codes 0 to 5 the mapping is its own inverse: 0 and 5 swap, 1 and 4 swap, 2 and 3 stay. Any
// other code becomes 2.
int il2CommutedComparison(int code) {
  switch (code) {
    case 0: return 5;
    case 1: return 4;
    case 3: return 3;
    case 4: return 1;
    case 5: return 0;
    default: return 2;
  }
}
