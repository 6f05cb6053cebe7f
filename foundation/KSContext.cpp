/*
 * Keeps each scope as a linked list of separately allocated entries, with a parent link for the
 * walk outwards. The name pointer that registration returns belongs to its entry, so it is valid
 * just until the scope is popped.
 */
#include "KSContext.h"

#include <cstring>

#include "KSDiagnostics.h"
#include "KSZone.h"

ksctx* ksctxPush(ksctx* parent) {
  auto* scope = static_cast<ksctx*>(ksZoneCalloc(nullptr, 1, sizeof(ksctx)));
  scope->parent = parent;
  return scope;
}

const char* ksctxRegister(ksctx* scope, const char* name, void* value) {
  auto* entry = static_cast<ksctxEntry*>(ksZoneMalloc(nullptr, sizeof(ksctxEntry)));
  entry->name = ksZoneStrdup(nullptr, name);
  entry->value = value;
  entry->next = scope->entries;
  scope->entries = entry;
  return entry->name;
}

void* ksctxLookup(const char* name, const ksctx* scope) {
  for (; scope; scope = scope->parent)
    for (const ksctxEntry* entry = scope->entries; entry; entry = entry->next)
      if (strcmp(entry->name, name) == 0) return entry->value;
  return nullptr;
}

void ksctxPop(ksctx* scope) {
  if (!scope) ksBugCheck("ksctxPop(ksctx_NULL)");
  for (ksctxEntry* entry = scope->entries; entry;) {
    // The link must be read first, because the entry holding it is freed below.
    ksctxEntry* next = entry->next;
    ksZoneFree(nullptr, entry->name);
    ksZoneFree(nullptr, entry);
    entry = next;
  }
  ksZoneFree(nullptr, scope);
}
