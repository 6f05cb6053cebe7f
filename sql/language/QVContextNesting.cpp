/*
 * Chains execution contexts by copying the whole record down on push and back up on pop, so what a
 * clause changed outlives it, while marker lookups walk the parent links outward.
 */
#include "QVContextNesting.h"

#include <new>
#include <type_traits>

#include "IL1Atom.h"

static_assert(std::is_trivially_copyable_v<QVExecuteContext> && std::is_trivially_destructible_v<QVExecuteContext>,
              "a nested context lives in zone cells and is copied back whole");

// The nested record is carved from the parse zone, so pushing costs no heap
// call; the zone is cut back after the statement, when every nested context
// has been popped.
QVExecuteContext* qvecPushContext(QVExecuteContext* context, int32_t marker) {
  // Rounds up to whole 8-byte cells: 20 bytes would take (20 + 7) / 8 = 3.
  constexpr uint32_t cells = (sizeof(QVExecuteContext) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
  void* memory = il1AllocWords(context, cells);
  // Copied after the zone exists, so parent and nested context share it.
  auto* nested = new (memory) QVExecuteContext(*context);
  nested->marker = marker;
  nested->parent = context;
  return nested;
}

QVExecuteContext* qvecPopContext(QVExecuteContext* nested) {
  QVExecuteContext* parent = nested->parent;
  // The whole-record copy below overwrites both fields, so they are saved first; otherwise the
  // parent would become its own parent and a walk up the chain could loop forever.
  int32_t marker = parent->marker;
  QVExecuteContext* grandParent = parent->parent;
  *parent = *nested;
  parent->marker = marker;
  parent->parent = grandParent;
  return parent;
}

QVExecuteContext* qvecFindContextUntil(QVExecuteContext* context, int32_t marker, QVExecuteContext* stop) {
  for (QVExecuteContext* c = context; c && c != stop; c = c->parent) {
    if (c->marker == marker) return c;
  }
  return nullptr;
}

QVExecuteContext* qvecFindContext(QVExecuteContext* context, int32_t marker) {
  return qvecFindContextUntil(context, marker, nullptr);
}

void qvecNumberPlaceholder(QVExecuteContext* context, IL1Atom* placeholder) {
  il1SetChild(placeholder, 2, static_cast<uint32_t>(context->nextPlaceholder));
  context->nextPlaceholder++;
}
