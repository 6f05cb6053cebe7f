#include "QVContextNesting.h"

#include "IL1Atom.h"

QVExecuteContext* qvecPushContext(QVExecuteContext* context, int32_t marker) {
  auto* nested = new QVExecuteContext(*context);
  nested->marker = marker;
  nested->parent = context;
  return nested;
}

QVExecuteContext* qvecPopContext(QVExecuteContext* nested) {
  QVExecuteContext* parent = nested->parent;
  int32_t marker = parent->marker;
  QVExecuteContext* grandParent = parent->parent;
  *parent = *nested;
  parent->marker = marker;
  parent->parent = grandParent;
  delete nested;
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
