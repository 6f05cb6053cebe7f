// Packed parse trees: a parse tree copied into one position-independent
// block that outlives the zones, for definitions kept in catalogue rows
// (views, constraints, defaults, routine and trigger bodies) and for
// prepared statements.
//
// Block (the stored form; docs/formats/packed-parse-tree.md): three 32-bit
// big-endian header words U (data words used), C (data words reserved when
// packed, C >= U) and 0, then U big-endian data words: the root node at
// word 0, every node once with all its words in the 32-bit layout, every
// "n" or "s" reference replaced by the word offset of its target (0: null),
// texts stored once per slot, zero-padded to (length + 4) / 4 words. The
// stored length is 4U + 12 bytes.
//
// Packing and unpacking are driven by the kind signatures (IL1Atom.h) and
// never read past a node's word count; nodes of kinds whose slots are not
// described are copied with their words as numbers. All walks keep their
// own stack, so a list of any length or a long operator chain packs and
// unpacks on a small machine stack.
//
// Blocks made by il1PackTree and trees made by il1UnpackTree live in the
// context's IL2 zone until its next reset; il2MallocZone makes a copy the
// caller owns. One context, one thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVNodeZones.h"

struct IL1Atom;

constexpr size_t IL1PackedHeaderBytes = 12;

// The packed block of root in the IL2 zone; null for a null root.
uint8_t* il1PackTree(QVNodeZones* context, const IL1Atom* root);
// C: the data words reserved for root, never fewer than packing stores.
uint32_t il1PackedWords(const IL1Atom* root);
// 4U + 12, the bytes to store or copy; 0 for null.
size_t il1PackedSize(const uint8_t* block);
// A copy of the block's il1PackedSize bytes from the common allocator
// (label "il2MallocZone"), freed by the caller with QVCommonFree; null for null.
uint8_t* il2MallocZone(QVNodeZones* context, const uint8_t* block);
// A live copy of the packed tree in the IL2 zone; null for a null block and
// for a block that does not hold a well-formed tree (an offset outside the
// data, a node or text running past it or over another, a text without its
// terminator, a reference that closes a cycle, a bit string longer than its
// node, a ready-made text node, whose pointer no block can hold).
IL1Atom* il1UnpackTree(QVNodeZones* context, const uint8_t* block);
// As il1UnpackTree for bytes read from storage: null as well when length
// cannot hold the header or is not exactly 4U + 12.
IL1Atom* il1UnpackStoredTree(QVNodeZones* context, const uint8_t* bytes, size_t length);
