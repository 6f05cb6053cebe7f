// Context chains: scopes of named values. A caller pushes a scope, registers
// values under names in it, lets code further down look names up through the
// chain (innermost scope first, newest entry first), and pops the scope.
//
// A scope and its entries (with copies of their names) live in the default
// zone and belong to the thread that pushed the scope; nothing locks. Values
// are untyped pointers the scope does not own.
#pragma once

struct ksctxEntry {
  char* name;
  void* value;
  ksctxEntry* next;
};

struct ksctx {
  ksctxEntry* entries;  // newest first
  ksctx* parent;        // NULL for the outermost scope
};

ksctx* ksctxPush(ksctx* parent);
// Adds name -> value at the head of the scope (hiding older entries of the
// same name); returns the stored copy of the name.
const char* ksctxRegister(ksctx* scope, const char* name, void* value);
// The value of the newest entry named name in the scope or its parents;
// NULL when none has it (or scope is NULL).
void* ksctxLookup(const char* name, const ksctx* scope);
// Frees the scope with its entries; the parent stays valid. NULL is fatal.
void ksctxPop(ksctx* scope);
