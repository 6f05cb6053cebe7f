// The nested contexts of the query checks: a query specification, an ON
// condition, a sort key's look-up and a view's stored query are checked in
// a context pushed for them (QVContextNesting.h), whose in-scope table
// descriptors (checkList, an IL2 list) and table references
// (currentTableNode) are their own. Column references look in the current
// scope first, then in the scopes of the enclosing contexts (outer
// references), and never past the context of a view's stored query.
//
// The push takes its record from the parse zone; a scope is popped by its
// destructor before its creator returns, which puts back the parent's own
// scope fields (the pop copies the nested record whole). What the nested
// check adds to the statement's shared lists (referenced objects,
// outer-joined tables) is kept by the parent.
//
// A scope of many columns gets a name index on its first look-up, owned by
// the scope and kept in a stack of this thread's open scopes (innermost
// last); it goes with the scope. One context, one thread.
#pragma once

#include <cstdint>
#include <vector>

struct QVExecuteContext;
struct IL2Atom;

enum : int32_t {
  QVPREPARE_INSIDE = 1,  // prepareMode while PREPARE checks its statement
  // joinCheckWord while a sort key is looked up among a query's result
  // columns: only those, no enclosing scope.
  QVSORT_KEY_LOOKUP = 1,
};

// Two SQL names under the identifier rule (QVCollations.h), without
// measuring them first: names of ASCII characters compare byte by byte
// ignoring ASCII case; a name with another character is handed to the rule.
// False when either is null.
bool qviswSameName(const char* a, const char* b);

// The columns named name among a scope's table descriptors (pairs of
// descriptor and column, in the order a walk meets them), answered from an
// index the scope makes on first use when it holds many columns. False
// when the list is no scope's, has no index, or the name is not ASCII: the
// caller then walks the descriptors itself. The index lives as long as the
// scope, whose descriptors do not change meanwhile.
struct QVScopeMatch {
  IL2Atom* table;
  IL2Atom* column;
};
bool qviswScopeLookup(const IL2Atom* tables, const char* name, std::vector<QVScopeMatch>* matches);

class QVCheckScope {
 public:
  QVCheckScope(QVExecuteContext* parent, int32_t kind, IL2Atom* tables, IL2Atom* references);
  ~QVCheckScope();
  QVCheckScope(const QVCheckScope&) = delete;
  QVCheckScope& operator=(const QVCheckScope&) = delete;
  QVExecuteContext* const context;

 private:
  struct QVScopeIndex* index_ = nullptr;
};
