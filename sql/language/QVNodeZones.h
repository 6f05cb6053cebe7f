// The node zones of an execution context: the parse-tree (IL1) and checked
// (IL2) zone chains with their marks, the memory zone IL2 blocks may come
// from, and the shared BOOLEAN type node.
//
// The execution context record belongs to statement execution, a layer above
// this one; it derives from QVNodeZones, so every node operation takes the
// context itself (il1Make2(ec, ...)). Tests use a bare QVNodeZones.
//
// Ownership: the context owns both chains; il1ReleaseZone and il2ReleaseZone
// free them when the context goes. A context and its zones are used by the
// one thread that runs its session; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct IL1Zone;
struct IL1Atom;
struct IL2Zone;
struct IL2Atom;
struct KSZone;

struct QVNodeZones {
  IL1Zone* il1Zone = nullptr;  // current (newest) parse-tree block
  IL1Atom* il1Mark = nullptr;  // kind 333 mark node, or null
  IL2Zone* il2Zone = nullptr;  // current (newest) checked-node block
  IL2Atom* il2Mark = nullptr;  // kind 0 mark node, or null
  KSZone* memZone = nullptr;   // memory zone of the context (null: common allocator)
  // Kind 51 node with code 1, made by il2MakeBooleanNode when missing; a
  // reset that frees it clears this field.
  IL2Atom* booleanType = nullptr;
};

// One slot value for the node constructors of both families: an integer
// (kept in the low 32 bits of its cell, upper bits zero), a reference, or null.
struct QVNodeValue {
  uint64_t bits;
  constexpr QVNodeValue(int32_t v) : bits(static_cast<uint32_t>(v)) {}
  constexpr QVNodeValue(uint32_t v) : bits(v) {}
  constexpr QVNodeValue(std::nullptr_t) : bits(0) {}
  QVNodeValue(const void* reference) : bits(reinterpret_cast<uintptr_t>(reference)) {}
};

// The server's debug level (0: no debugging output). The zones write their
// trace lines above level 4. Owned by the server process, which sets it from
// its options; defined weakly here so that layer can own the definition.
extern int qvsrvDebugLevel;
