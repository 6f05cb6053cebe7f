// Referential actions: the rules of the foreign keys that reference keys a
// DELETE removed or an UPDATE changed (NO ACTION now or at commit, CASCADE,
// SET NULL, SET DEFAULT), and the rules of the keys those actions remove or
// change in turn.
//
// Propagation runs over an explicit work list, never by recursion: an entry
// is one referenced key's collection of removed keys, or of changed keys
// beside their new values (QVIntegrityChecks.h); an action on a referencing
// table appends the keys its removed or changed rows held under that
// table's own referenced keys. A chain of any length (a self-referencing
// table deleted generation by generation) runs in constant stack.
//
// Delete rules act on removed keys, update rules on changed keys; a changed
// key whose new value equals the old one acts on nothing. Rows that SET
// NULL, SET DEFAULT or ON UPDATE CASCADE changed are checked against their
// table's constraints as an UPDATE's rows are (a SET NULL into a NOT NULL
// column reports that table's violation); the keys they held then go
// through that table's update rules. SET DEFAULT on a column without a
// default is semantic error 122 "<table>.<column>".
//
// A foreign key without its index row: completion condition 441 and that
// key is skipped. The first failure ends the list with 0 (a removal that
// fails reports the transaction's error code); the rows changed so far stay
// in the transaction and the statement's failure undoes them.
//
// Memory: keys live in the context's IL2 zone (they may be recorded for the
// commit); the run's caches of foreign keys, tables and interfaces are its
// own and released when it ends. One context, one thread; nothing locks.
#pragma once

#include <cstdint>
#include <vector>

struct QVExecuteContext;
struct QVReferencedKeys;

enum : int32_t {
  QVERR_NO_DEFAULT_FOR_SET_DEFAULT = 122,  // semantic, "<table>.<column>"
};

// Every rule reached from the collections (deleted 1: removed keys, 0:
// changed keys); 1 when nothing was reported.
int qvexecApplyReferentialRules(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys, int deleted);
// The delete rules of removed keys and the update rules of changed keys.
int qvexecDeleteReferencingRows(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys);
int qvexecUpdateReferencingRows(QVExecuteContext* context, const std::vector<QVReferencedKeys*>& keys);
