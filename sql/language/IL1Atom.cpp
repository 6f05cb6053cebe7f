// Parse-tree nodes and the IL1 zone.
//
// The words of the described layout became 8-byte cells so that a slot can
// hold a full pointer; block sizes, word counts and the zone's used and
// capacity figures all count cells, so the sizes and growth rules stay
// those of the 32-bit layout. A block is one allocation: the 16-byte header
// followed by its cells.
#include "IL1Atom.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KSDiagnostics.h"
#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVPrint.h"

// Carves parse-tree nodes out of a chain of zeroed blocks, reads and writes their cells, and dumps
// trees as text. The constructors all end in makeNode, which takes cells from the context's newest
// block through il1AllocWords and writes the two header cells; the accessors then index the cells
// directly. il1SetMark records how far the zone is filled, and il1ResetZone later drops what was
// carved after that point, so no node or copied text made after the mark may be used past a reset.
// The debug level is weak: a strong definition elsewhere in the program replaces it.
__attribute__((weak)) int qvsrvDebugLevel = 0;

namespace {

static_assert(sizeof(IL1Zone) == 16, "cells follow the 16-byte block header");

constexpr uint32_t kDefaultBlockWords = 2048;
constexpr uint32_t kGrowthWords = 1024;

inline uint64_t* cells(IL1Atom* node) { return reinterpret_cast<uint64_t*>(node); }
inline const uint64_t* cells(const IL1Atom* node) { return reinterpret_cast<const uint64_t*>(node); }

IL1Zone* newBlock(uint32_t words, IL1Zone* previous) {
  // The storage has to start out zero: makeNode writes just two cells, and unfilled slots, padding
  // bytes and string terminators all rely on the rest being zero already.
  void* memory = QVCommonCalloc(1, sizeof(IL1Zone) + size_t{words} * sizeof(uint64_t), "IL1Zone");
  IL1Zone* block = static_cast<IL1Zone*>(memory);
  block->used = 0;
  block->capacity = words;
  block->previous = previous;
  return block;
}

IL1Atom* makeNode(QVNodeZones* context, int kind, uint32_t words) {
  uint64_t* node = static_cast<uint64_t*>(il1AllocWords(context, words));
  node[0] = words;
  // The cast keeps the upper half of the cell zero even for a negative kind; il1Kind casts back to
  // recover the sign.
  node[1] = static_cast<uint32_t>(kind);
  return reinterpret_cast<IL1Atom*>(node);
}

IL1Atom* makeSlots(QVNodeZones* context, int kind, std::initializer_list<IL1Value> slots) {
  // Two header cells come on top of the slots, so il1Make3 yields a 5-word node whose slots 1 to 3
  // are cells 2 to 4.
  IL1Atom* node = makeNode(context, kind, static_cast<uint32_t>(slots.size()) + 2);
  uint64_t* c = cells(node) + 2;
  for (const IL1Value& v : slots) *c++ = v.bits;
  return node;
}

// A BitString of byteCount zero bytes: ceil(bytes / 4) + 3 words.
IL1Atom* makeBitString(QVNodeZones* context, uint32_t byteCount) {
  // Five bytes give (5 + 3) / 4 + 3 = 5 words: two header words, the byte count in slot 1 and two
  // payload words from slot 2 on.
  IL1Atom* node = makeNode(context, IL1KindBitString, (byteCount + 3) / 4 + 3);
  cells(node)[2] = byteCount;
  return node;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any other character counts as 0 and is not reported to the caller.
  return 0;
}

}  // namespace

uint64_t* il1ZoneStorage(IL1Zone* block) { return reinterpret_cast<uint64_t*>(block + 1); }

IL1Zone* il1AllocZone(uint32_t words) { return newBlock(words == 0 ? kDefaultBlockWords : words, nullptr); }

void* il1AllocWords(QVNodeZones* context, uint32_t n) {
  IL1Zone* block = context->il1Zone;
  // Comparing against the room left, not used + n, keeps the test free of overflow; used never
  // exceeds capacity, so the subtraction cannot wrap.
  if (block == nullptr || block->capacity - block->used < n) {
    if (n > UINT32_MAX - kGrowthWords) ksBugCheck("il1AllocWords: %u words", n);
    // A request of 1500 cells gets a block of 2524, leaving 1024 for later nodes, while one of
    // 1024 fills its block exactly. The unused tail of the older block is not handed out again
    // until a reset makes that block current.
    block = newBlock(n > kGrowthWords ? n + kGrowthWords : kGrowthWords, block);
    context->il1Zone = block;
  }
  uint64_t* words = il1ZoneStorage(block) + block->used;
  block->used += n;
  return words;
}

void il1SetMark(QVNodeZones* context) {
  IL1Atom* mark = makeNode(context, IL1KindMark, 4);
  // Read the block only after makeNode, which may have chained a new one. The used figure saved
  // below then includes the mark's own four cells, so the mark survives every reset back to it.
  IL1Zone* block = context->il1Zone;
  cells(mark)[2] = reinterpret_cast<uintptr_t>(block);
  cells(mark)[3] = block->used;
  context->il1Mark = mark;
  if (qvsrvDebugLevel > 4)
    qvprPrintf("il1SetMark, ec=0x%016" PRIxPTR ", zoneMark=0x%016" PRIxPTR ", zone=0x%016" PRIxPTR
               ", freePtr=%u",
               reinterpret_cast<uintptr_t>(context), reinterpret_cast<uintptr_t>(mark),
               reinterpret_cast<uintptr_t>(block), block->used);
}

IL1Zone* il1ResetZone(QVNodeZones* context) {
  IL1Zone* block = context->il1Zone;
  if (block == nullptr) return nullptr;
  IL1Zone* kept;
  uint32_t keptUsed;
  if (context->il1Mark != nullptr) {
    // The mark stays valid while newer blocks are freed, because it lies in the very block it
    // names.
    kept = reinterpret_cast<IL1Zone*>(cells(context->il1Mark)[2]);
    keptUsed = static_cast<uint32_t>(cells(context->il1Mark)[3]);
  } else {
    kept = block;
    while (kept->previous != nullptr) kept = kept->previous;
    keptUsed = 0;
  }
  // Passing the kept block as the end makes this free just the newer ones; when the current block
  // is itself the kept one, nothing is freed.
  il1ReleaseZone(block, kept);
  // Cells cut off here will be handed out again, and the constructors expect them to be zero. With
  // 300 cells used and a mark at 120, cells 120 to 299 are cleared; those beyond were never handed
  // out.
  if (keptUsed < kept->used)
    std::memset(il1ZoneStorage(kept) + keptUsed, 0, size_t{kept->used - keptUsed} * sizeof(uint64_t));
  kept->used = keptUsed;
  context->il1Zone = kept;
  return kept;
}

IL1Zone* il1ReleaseZone(IL1Zone* block, IL1Zone* until) {
  while (block != nullptr && block != until) {
    // The link lives in the block's own header, so it has to be read before the block is freed.
    IL1Zone* previous = block->previous;
    QVCommonFree(block);
    block = previous;
  }
  return until;
}

// ---- Constructors

IL1Atom* il1Make0(QVNodeZones* context, int kind) { return makeNode(context, kind, 2); }
IL1Atom* il1Make1(QVNodeZones* context, int kind, IL1Value a) { return makeSlots(context, kind, {a}); }
IL1Atom* il1Make2(QVNodeZones* context, int kind, IL1Value a, IL1Value b) {
  return makeSlots(context, kind, {a, b});
}
IL1Atom* il1Make3(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c) {
  return makeSlots(context, kind, {a, b, c});
}
IL1Atom* il1Make4(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d) {
  return makeSlots(context, kind, {a, b, c, d});
}
IL1Atom* il1Make5(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d,
                  IL1Value e) {
  return makeSlots(context, kind, {a, b, c, d, e});
}
IL1Atom* il1Make6(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d,
                  IL1Value e, IL1Value f) {
  return makeSlots(context, kind, {a, b, c, d, e, f});
}
IL1Atom* il1Make7(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d,
                  IL1Value e, IL1Value f, IL1Value g) {
  return makeSlots(context, kind, {a, b, c, d, e, f, g});
}
IL1Atom* il1Make8(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d,
                  IL1Value e, IL1Value f, IL1Value g, IL1Value h) {
  return makeSlots(context, kind, {a, b, c, d, e, f, g, h});
}
IL1Atom* il1MakeN(QVNodeZones* context, int kind, uint32_t slots) {
  return makeNode(context, kind, slots + 2);
}

IL1Atom* il1MakeList(QVNodeZones* context, IL1Atom* item) {
  return makeSlots(context, IL1KindList, {item, nullptr});
}

IL1Atom* il1MakeString(QVNodeZones* context, IL1Atom* node, const char* text) {
  size_t length = text == nullptr ? 0 : std::strlen(text);
  // Room is counted at four bytes a word although a cell holds eight: "abc" takes (3 + 4) / 4 = 1
  // cell, eight characters take 3. Null or empty text still gets one zero cell, which reads as an
  // empty string.
  char* copy = static_cast<char*>(il1AllocWords(context, static_cast<uint32_t>((length + 4) / 4)));
  if (length > 0) std::memcpy(copy, text, length);  // the zone's words are zero: terminated
  return makeSlots(context, IL1KindString, {node, copy});
}

IL1Atom* il1MakeIdentifier(QVNodeZones* context, IL1Atom* qualifier, const char* text) {
  return makeSlots(context, IL1KindIdentifier, {qualifier, text});
}

IL1Atom* il1MakeValueLiteral(QVNodeZones* context, int kind, IL1Value a, IL1Value b,
                             const QVDecimal* value) {
  // Nine words are the header, slots 1 and 2, and five words for the value from slot 3. The
  // value's 20 bytes lie densely packed at the start of those five cells.
  IL1Atom* node = makeNode(context, kind, value != nullptr ? 9 : 5);
  cells(node)[2] = a.bits;
  cells(node)[3] = b.bits;
  if (value != nullptr) std::memcpy(cells(node) + 4, value, sizeof(QVDecimal));
  return node;
}

IL1Atom* il1MakeBitString(QVNodeZones* context, const char* digits, uint32_t n) {
  // Bits fill each byte from the top: "101" gives one byte, 0xA0. Slot 1 records the rounded-up
  // byte count, 1 here, not the three digits, and any character other than '1' leaves its bit
  // zero.
  IL1Atom* node = makeBitString(context, (n + 7) / 8);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(cells(node) + 3);
  for (uint32_t i = 0; i < n; ++i)
    if (digits[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  return node;
}

IL1Atom* il1MakeBitStringFromHex(QVNodeZones* context, const char* digits, uint32_t n) {
  // An odd digit count leaves the last low half zero: "ABC" becomes the two bytes 0xAB and 0xC0.
  IL1Atom* node = makeBitString(context, (n + 1) / 2);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(cells(node) + 3);
  for (uint32_t i = 0; i < n; ++i) {
    int half = hexDigitValue(digits[i]);
    bytes[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? half << 4 : half);
  }
  return node;
}

IL1RowServices il1RowServices = {nullptr, nullptr};

IL1Atom* il1IdentifierFromRow(QVNodeZones* context, const void* row, int column) {
  // Tested before the row, so missing services are logged even when the row is null too.
  if (il1RowServices.qvtGetColumnValue == nullptr || il1RowServices.qvszAlloc == nullptr) {
    ksLogMessage("il1IdentifierFromRow: no row services installed");
    return nullptr;
  }
  if (row == nullptr) return nullptr;
  uint32_t length = 0;
  const void* bytes = il1RowServices.qvtGetColumnValue(row, column, &length);
  if (bytes == nullptr) return nullptr;
  // The node made below keeps this pointer without copying, so the text needs memory that outlives
  // this call. The extra byte is for the terminator, which the column's bytes do not carry.
  char* text = static_cast<char*>(il1RowServices.qvszAlloc(context, size_t{length} + 1));
  std::memcpy(text, bytes, length);
  text[length] = '\0';
  return il1MakeIdentifier(context, nullptr, text);
}

// ---- Accessors

int il1Kind(const IL1Atom* node) {
  return node == nullptr ? IL1KindMark : static_cast<int32_t>(static_cast<uint32_t>(cells(node)[1]));
}
// The word count stays as it was. The new kind's signature must describe what the slots already
// hold, since the dump follows that signature when it reads them.
void il1SetKind(IL1Atom* node, int kind) { cells(node)[1] = static_cast<uint32_t>(kind); }
uint32_t il1WordCount(const IL1Atom* node) {
  return node == nullptr ? 0 : static_cast<uint32_t>(cells(node)[0]);
}
IL1Atom* il1Child(const IL1Atom* node, int i) {
  return reinterpret_cast<IL1Atom*>(static_cast<uintptr_t>(cells(node)[i + 1]));
}
void il1SetChild(IL1Atom* node, int i, IL1Value value) { cells(node)[i + 1] = value.bits; }
int32_t il1SlotValue(const IL1Atom* node, int i) {
  // Taking the low 32 bits first and then the sign turns a cell of 0xFFFFFFFF back into -1.
  return static_cast<int32_t>(static_cast<uint32_t>(cells(node)[i + 1]));
}
int32_t il1FirstSlotValue(const IL1Atom* node) { return node == nullptr ? 0 : il1SlotValue(node, 1); }
void il1SetFirstSlot(IL1Atom* node, IL1Value value) { cells(node)[2] = value.bits; }
uint64_t* il1SlotAddress(IL1Atom* node, int i) { return cells(node) + i + 1; }
const uint64_t* il1SlotAddress(const IL1Atom* node, int i) { return cells(node) + i + 1; }

const char* il1NodeText(const IL1Atom* node) {
  // Only names and strings hold a text; another node where the grammar
  // allows one (USER for a user's name) has none.
  if (node == nullptr || (il1Kind(node) != IL1KindIdentifier && il1Kind(node) != IL1KindString)) return nullptr;
  // Cell 3 is slot 2, where both kinds, with signature "ns", keep their text pointer.
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(cells(node)[3]));
}
const char* il1SlotString(const IL1Atom* node, int i) {
  return node == nullptr ? nullptr : il1NodeText(il1Child(node, i));
}
const uint8_t* il1BitStringBytes(const IL1Atom* node) {
  return node == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(cells(node) + 3);
}
IL1Atom* il1TableReferenceSample(const IL1Atom* node) {
  return il1WordCount(node) < 6 ? nullptr : il1Child(node, 4);
}
IL1Atom* il1ListItem(const IL1Atom* cell) { return cell == nullptr ? nullptr : il1Child(cell, 1); }
IL1Atom* il1ListNext(const IL1Atom* cell) { return cell == nullptr ? nullptr : il1Child(cell, 2); }
IL1Atom* il1SetNext(IL1Atom* cell, IL1Atom* next) {
  // Returning the new cell lets a caller that appends keep its tail pointer in one step.
  il1SetChild(cell, 2, next);
  return next;
}
uint32_t il1ListLength(const IL1Atom* list) {
  uint32_t n = 0;
  // Null is the empty list. Cells with a null item count too, and the chain must end in null for
  // the loop to finish.
  for (; list != nullptr; list = il1ListNext(list)) ++n;
  return n;
}

void* il1CopyNodeInto(void* destination, const IL1Atom* node) {
  // A shallow copy: child and text references still point to the originals, and the destination
  // needs eight bytes per word.
  std::memcpy(destination, node, size_t{il1WordCount(node)} * sizeof(uint64_t));
  return destination;
}

// ---- Dump

namespace {

constexpr int kMaxIndent = 64;

void appendf(std::string& line, const char* format, ...) KS_PRINTF(2, 3);
void appendf(std::string& line, const char* format, ...) {
  // Longer output is cut at 127 characters, so texts of unknown length are added to the line
  // directly instead of through here.
  char buffer[128];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  line += buffer;
}

std::string dumpLine(const IL1Atom* node, int indent) {
  std::string line(static_cast<size_t>(indent < 0 ? 0 : indent > kMaxIndent ? kMaxIndent : indent), ' ');
  if (node == nullptr) return line + "NULL";
  const uint32_t words = il1WordCount(node);
  const int kind = il1Kind(node);
  appendf(line, "%016" PRIxPTR " [%3d, %u] %s: ", reinterpret_cast<uintptr_t>(node), kind, words,
          il1KindName(kind));
  const char* signature = il1KindSignatureOf(kind);
  // The word count bounds the walk as well as the signature: a 5-word kind 163 prints slots 1 to 3
  // and stops before slot 4, whose cell would lie outside the node.
  for (uint32_t slot = 1; signature[slot - 1] != '\0' && slot + 1 < words; ++slot) {
    const uint64_t cell = cells(node)[slot + 1];
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(cell));
    switch (signature[slot - 1]) {
      case 't': line += qvtypeName(value); break;
      case 'u': appendf(line, "0x%x", static_cast<uint32_t>(value)); break;
      case 'i': appendf(line, "%d", value); break;
      case 'y': line += qvtypeIntervalFieldName(value); break;
      case 'd': {
        QVDecimal decimal{};
        // A 9-word literal with its value in slot 3 gives (9 - 3 - 1) * 4 = 20 bytes, the whole
        // value; the 5-word form gives 4, and the rest of the decimal stays zero.
        const uint32_t bytes = std::min<uint32_t>(sizeof decimal, (words - slot - 1) * 4);
        std::memcpy(&decimal, cells(node) + slot + 1, bytes);
        char* text = qvdecConvertToString(&decimal);
        line += text;
        QVCommonFree(text);
        break;
      }
      case 's': {
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(cell));
        line += text == nullptr ? "NULL" : text;
        break;
      }
      case 'n':
        if (cell == 0)
          line += "NULL";
        else
          appendf(line, "0x%016" PRIxPTR, static_cast<uintptr_t>(cell));
        break;
      case 'x': {
        // The data words as the 32-bit layout holds them: four bytes, big-endian.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(cells(node) + slot + 1);
        // The payload is packed, so word w starts at byte 4 * w, not at cell w. A 5-word BitString
        // read from slot 2 yields two words, eight bytes.
        for (uint32_t w = 0; w + slot + 1 < words; ++w)
          appendf(line, "%x", (uint32_t{bytes[4 * w]} << 24) | (uint32_t{bytes[4 * w + 1]} << 16) |
                                  (uint32_t{bytes[4 * w + 2]} << 8) | bytes[4 * w + 3]);
        break;
      }
      default: continue;  // no item, no separator
    }
    line += ", ";
  }
  // Drops the last ", ", or the ": " after the kind name when no slot was printed; both are two
  // characters long.
  line.resize(line.size() - 2);
  return line;
}

}  // namespace

void il1DumpTo(const IL1Atom* node, int indent, void (*write)(void* sink, const char* line), void* sink) {
  // Depth first with a stack of its own: lists and long operator chains
  // would otherwise take one machine frame per cell or operand.
  struct Pending {
    const IL1Atom* node;
    int indent;
  };
  std::vector<Pending> stack{{node, indent}};
  std::vector<const IL1Atom*> children;
  while (!stack.empty()) {
    Pending at = stack.back();
    stack.pop_back();
    write(sink, dumpLine(at.node, at.indent).c_str());
    if (at.node == nullptr) continue;
    children.clear();
    if (il1Kind(at.node) == IL1KindList) {
      // A list is flattened: its later cells get no line of their own, and their items all share
      // one indent. A null item is kept and prints as NULL, unlike a null child slot of other
      // kinds.
      for (const IL1Atom* cell = at.node; cell != nullptr; cell = il1ListNext(cell))
        children.push_back(il1ListItem(cell));
    } else {
      const char* signature = il1KindSignature(at.node);
      const uint32_t words = il1WordCount(at.node);
      for (uint32_t slot = 1; signature[slot - 1] != '\0' && slot + 1 < words; ++slot)
        if (signature[slot - 1] == 'n' && il1Child(at.node, static_cast<int>(slot)) != nullptr)
          children.push_back(il1Child(at.node, static_cast<int>(slot)));
    }
    // Pushed last to first so that the first child is popped, and printed, next.
    for (size_t i = children.size(); i-- > 0;) stack.push_back({children[i], at.indent + 3});
  }
}

void il1Dump(const IL1Atom* node, int indent) {
  il1DumpTo(node, indent, [](void*, const char* line) { qvprWriteStandard(line); }, nullptr);
}
