// The nested contexts of the query checks: a query specification, an ON
// condition, a sort key's look-up and a view's stored query are checked in
// a context pushed for them (QVContextNesting.h), whose in-scope table
// descriptors (checkList, an IL2 list) and table references
// (currentTableNode) are their own. Column references look in the current
// scope first, then in the scopes of the enclosing contexts (outer
// references), and never past the context of a view's stored query.
//
// The push takes its record from the parse zone; a scope is popped by its
// destructor before its creator returns. What the nested check adds to the
// statement's shared lists (referenced objects, outer-joined tables) is
// kept by the parent. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;

enum : int32_t {
  QVPREPARE_INSIDE = 1,  // prepareMode while PREPARE checks its statement
  // joinCheckWord while a sort key is looked up among a query's result
  // columns: only those, no enclosing scope.
  QVSORT_KEY_LOOKUP = 1,
};

class QVCheckScope {
 public:
  QVCheckScope(QVExecuteContext* parent, int32_t kind, IL2Atom* tables, IL2Atom* references);
  ~QVCheckScope();
  QVCheckScope(const QVCheckScope&) = delete;
  QVCheckScope& operator=(const QVCheckScope&) = delete;
  QVExecuteContext* const context;
};
