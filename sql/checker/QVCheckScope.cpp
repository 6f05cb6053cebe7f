#include "QVCheckScope.h"

#include "QVContextNesting.h"
#include "QVExecuteContext.h"

namespace {

// The parent's fields a scope sets for itself; the pop copies the nested
// record back whole, so these are put back afterwards.
struct ScopeFields {
  void* checkList;
  void* currentTableNode;
  int32_t catalogKey;
  int32_t schemaKey;
  int32_t skipPrivilegeChecks;
  int32_t tableRefCheckWord;
  int32_t joinCheckWord;
};

ScopeFields fieldsOf(const QVExecuteContext* c) {
  return {c->checkList,           c->currentTableNode,  c->catalogKey,   c->schemaKey,
          c->skipPrivilegeChecks, c->tableRefCheckWord, c->joinCheckWord};
}

void restore(QVExecuteContext* c, const ScopeFields& f) {
  c->checkList = f.checkList;
  c->currentTableNode = f.currentTableNode;
  c->catalogKey = f.catalogKey;
  c->schemaKey = f.schemaKey;
  c->skipPrivilegeChecks = f.skipPrivilegeChecks;
  c->tableRefCheckWord = f.tableRefCheckWord;
  c->joinCheckWord = f.joinCheckWord;
}

}  // namespace

QVCheckScope::QVCheckScope(QVExecuteContext* parent, int32_t kind, IL2Atom* tables, IL2Atom* references)
    : context(qvecPushContext(parent, kind)) {
  context->checkList = tables;
  context->currentTableNode = references;
  context->joinCheckWord = 0;
}

QVCheckScope::~QVCheckScope() {
  QVExecuteContext* parent = context->parent;
  const ScopeFields saved = fieldsOf(parent);
  // Counters, zones and the statement-wide lists (referenced objects,
  // outer-joined tables) go back with the record.
  qvecPopContext(context);
  restore(parent, saved);
}
