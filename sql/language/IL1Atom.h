// Parse-tree nodes (IL1Atom) and the IL1 zone they are carved from.
//
// A node is a run of described 32-bit words: word 0 the word count (these two
// header words included), word 1 the kind (0-332; 333 answers for a null
// node and is the kind of a zone mark), then slots 1, 2, ... (slot i is word
// i + 1). In memory each word is one 8-byte cell: numbers sit in the low 32
// bits (upper bits zero), references are full pointers, and byte payloads
// (the 20-byte NUMERIC of a "d" slot, BitString bytes, copied texts) are
// packed densely from the address of their first cell. Counts of words here
// and in the zone are counts of cells. The packed, stored form keeps the
// 32-bit big-endian words (IL1PackedTree.h).
//
// The kind table gives every kind a name and a slot signature, one letter
// per slot: t type code, n child node, i signed integer, s text, u unsigned
// value, d NUMERIC filling this and the next four words, x bytes to the end,
// y interval field, ? slots not described. Generic walks (packing, dumping)
// follow the signature but never read past a node's word count, so a 5-word
// kind-163 node reads as having no sample clause.
//
// Zone: a chain of blocks, newest first, from which words are handed out
// zeroed and never freed one by one. The context keeps a mark; after each
// statement il1ResetZone cuts the chain back to it. Texts that nodes point to
// live in the token parser's string zones, in the IL1 zone (il1MakeString) or
// in the caller's memory (il1MakeIdentifier).
//
// Accessors that take a slot number check neither kind nor word count:
// callers follow the kind table. One context, one thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVNodeZones.h"

struct QVDecimal;

// Opaque: a node is only ever reached through the functions below.
struct IL1Atom;

struct IL1Zone {
  uint32_t used;      // cells handed out
  uint32_t capacity;  // cells of storage, which follows this header
  IL1Zone* previous;  // older block, null for the first
};

enum : int {
  IL1KindList = 179,
  IL1KindString = 180,
  IL1KindBitString = 181,
  IL1KindIdentifier = 82,
  IL1KindTableReference = 163,
  IL1KindReadyText = 330,  // slot 1 a pointer to SQL text, set during execution
  IL1KindMark = 333,   // also il1Kind of null
  IL1KindCount = 333,  // kinds 0 .. 332 have table rows
};

using IL1Value = QVNodeValue;

// ---- Zone
IL1Zone* il1AllocZone(uint32_t words);                 // 2048 for 0
void* il1AllocWords(QVNodeZones* context, uint32_t n); // zeroed cells; chains 1024 (n + 1024 above 1024)
void il1SetMark(QVNodeZones* context);
// Frees the blocks newer than the mark's (all but the oldest without a mark),
// cuts the kept block back to the mark and zeroes the rest; makes the kept
// block the context's current block and returns it (null without a zone).
IL1Zone* il1ResetZone(QVNodeZones* context);
// Frees block and its older blocks up to, not including, until (null: all).
IL1Zone* il1ReleaseZone(IL1Zone* block, IL1Zone* until);
// Address of a block's first storage cell.
uint64_t* il1ZoneStorage(IL1Zone* block);

// ---- Constructors (word counts as each kind is laid out; slots not given are zero)
IL1Atom* il1Make0(QVNodeZones* context, int kind);
IL1Atom* il1Make1(QVNodeZones* context, int kind, IL1Value a);
IL1Atom* il1Make2(QVNodeZones* context, int kind, IL1Value a, IL1Value b);
IL1Atom* il1Make3(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c);
IL1Atom* il1Make4(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d);
IL1Atom* il1Make5(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d,
                  IL1Value e);
IL1Atom* il1Make6(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d,
                  IL1Value e, IL1Value f);
IL1Atom* il1Make7(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d,
                  IL1Value e, IL1Value f, IL1Value g);
IL1Atom* il1Make8(QVNodeZones* context, int kind, IL1Value a, IL1Value b, IL1Value c, IL1Value d,
                  IL1Value e, IL1Value f, IL1Value g, IL1Value h);
IL1Atom* il1MakeN(QVNodeZones* context, int kind, uint32_t slots);  // slots + 2 words, all zero
IL1Atom* il1MakeList(QVNodeZones* context, IL1Atom* item);
// Copies text (null: empty) into the zone, (length + 4) / 4 cells, and makes
// a kind 180 node over the copy.
IL1Atom* il1MakeString(QVNodeZones* context, IL1Atom* node, const char* text);
IL1Atom* il1MakeIdentifier(QVNodeZones* context, IL1Atom* qualifier, const char* text);  // not copied
// Kind a, b, then the 20 value bytes (9 words), or one zero word (5 words)
// when value is null.
IL1Atom* il1MakeValueLiteral(QVNodeZones* context, int kind, IL1Value a, IL1Value b,
                             const QVDecimal* value);
IL1Atom* il1MakeBitString(QVNodeZones* context, const char* digits, uint32_t n);
IL1Atom* il1MakeBitStringFromHex(QVNodeZones* context, const char* digits, uint32_t n);

// Services of the layers around this one that il1IdentifierFromRow needs:
// a stored row's column bytes (table layer; null for a NULL value) and bytes
// that live as long as the request's tokens (the token parser's string
// zones). The program sets them at start-up, tests set small fakes. While
// one is missing, il1IdentifierFromRow logs that and answers null.
struct IL1RowServices {
  const void* (*qvtGetColumnValue)(const void* row, int column, uint32_t* length);
  void* (*qvszAlloc)(QVNodeZones* context, size_t n);
};
extern IL1RowServices il1RowServices;
// Kind 82 without qualifier over a zero-terminated copy of the column's
// bytes; null when the row or the value is missing.
IL1Atom* il1IdentifierFromRow(QVNodeZones* context, const void* row, int column);

// ---- Accessors
int il1Kind(const IL1Atom* node);  // 333 for null
void il1SetKind(IL1Atom* node, int kind);
uint32_t il1WordCount(const IL1Atom* node);  // 0 for null
IL1Atom* il1Child(const IL1Atom* node, int i);
void il1SetChild(IL1Atom* node, int i, IL1Value value);
int32_t il1SlotValue(const IL1Atom* node, int i);
int32_t il1FirstSlotValue(const IL1Atom* node);  // 0 for null
void il1SetFirstSlot(IL1Atom* node, IL1Value value);
uint64_t* il1SlotAddress(IL1Atom* node, int i);
const uint64_t* il1SlotAddress(const IL1Atom* node, int i);
const char* il1NodeText(const IL1Atom* node);  // slot 2 of an Identifier or String; null for any other node
inline const char* il1NameText(const IL1Atom* node) { return il1NodeText(node); }
const char* il1SlotString(const IL1Atom* node, int i);  // text of the node in slot i
inline const char* il1SlotName(const IL1Atom* node, int i) { return il1SlotString(node, i); }
const uint8_t* il1BitStringBytes(const IL1Atom* node);  // null for null
IL1Atom* il1TableReferenceSample(const IL1Atom* node);  // null for a 5-word node
IL1Atom* il1ListItem(const IL1Atom* cell);
IL1Atom* il1ListNext(const IL1Atom* cell);
IL1Atom* il1SetNext(IL1Atom* cell, IL1Atom* next);
uint32_t il1ListLength(const IL1Atom* list);
// Copies every cell of node (its word count from word 0) to destination.
void* il1CopyNodeInto(void* destination, const IL1Atom* node);

// ---- Kind table
const char* il1KindName(int kind);          // "Unknown node" without a row
const char* il1KindSignatureOf(int kind);   // "?" without a row
const char* il1KindSignature(const IL1Atom* node);
// Checked-node kind for comparisons and schema elements; 0 for other kinds.
int il2KindOfIl1Kind(int kind);

// ---- Dump: one line per node, children at indent + 3 (list items for a
// list, else each non-null "n" slot). il1Dump writes to the standard output
// log; il1DumpTo hands each line (without newline) to write.
void il1Dump(const IL1Atom* node, int indent);
void il1DumpTo(const IL1Atom* node, int indent, void (*write)(void* sink, const char* line),
               void* sink);
