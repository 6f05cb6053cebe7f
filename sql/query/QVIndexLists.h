// Index lists: the candidate indexes of a table interface, index choice and
// selection through the chosen index.
//
// Every interface that reads a base table with keys gets a QVIndexList: one
// base QVIndexHeader per key of the table (PRIMARY KEY, UNIQUE, CREATE
// INDEX, FOREIGN KEY), each with one IndexColumn per key column. The first
// WHERE stage offers the list the components that concern key columns
// (comparisons, ranges, LIKE with a fixed prefix, IN, joins, SATISFIES);
// a header that takes one serves a leading part of its key. Ranges, LIKE,
// IN, joins and SATISFIES are served by copies of the base headers, which
// stay as they were. qvqoptTrimIndexes estimates the rows each candidate
// returns (from the storage statistics, never by reading rows), drops the
// useless and redundant ones, gives the components nobody serves back to
// the interface's where list and sorts the rest; qvqoptBestIndex picks the
// first usable one; the selection functions read its rows through the table
// layer's index operations (QVIndexSelection.cpp).
//
// Modules: QVIndexLists.cpp (life, offers, join lists, small operations),
// QVIndexChoice.cpp (estimates, trimming, the best index),
// QVIndexSelection.cpp (selections, MIN/MAX, MATCH), QVIndexKeys.h (how an
// operand becomes a key part).
//
// No condition is ever lost: a component a header took is either served
// exactly by a selection that is made (the key rules of QVIndexKeys.h make
// every served comparison exact, or the header unusable) or given back to
// the where list of its interface, which evaluates it row by row. A
// selection only narrows a member's rows. Join comparisons are evaluated
// for every combination whatever an index did.
//
// Life: a list starts with retain count 1 and belongs to its interface
// (its own list, and the two join lists); the release that reaches 0 frees
// every header with its column array and full-text hits. Components,
// operands and descriptors belong to the compiled statement; value records
// point into it or into the context's zones, valid for the statement.
//
// Failure: an operand that cannot be evaluated, or whose value no key can
// express, makes its header's estimate 0x7FFFFFFF, so the header is dropped
// and its components go back to row-by-row evaluation; nothing is recorded
// by the key making itself. A transaction cancelled during an index walk is
// recorded by the table layer (the transaction is doomed) and reported to
// the statement as exception 477; the selection is then empty.
//
// The switch qvqoptIndexListsEnabled (on by default) and the server's noopt
// bit QVNooptNoIndexLists turn index lists off: no list is made, every
// offer is declined and every component is evaluated row by row.
//
// One context, one thread; nothing is locked here (the table layer locks
// inside itself).
#pragma once

#include <cstdint>

#include "QVExecValues.h"
#include "QVIndexKeys.h"
#include "QVTRow.h"

struct IL2Atom;
struct QVArray;
struct QVExecuteContext;
struct QVTableInterface;
struct QVTRow;
struct QVTRowSet;

// On unless a test or a benchmark turns it off.
extern int32_t qvqoptIndexListsEnabled;

// The estimate of a header whose operands cannot make a key.
constexpr uint32_t QVIndexEstimateUnusable = 0x7FFFFFFFu;

// Component kinds an index column records beyond the node kinds.
enum : int32_t {
  QVIndexRangeKind = 15,  // two comparisons bounding one column (an AND node)
};

// One key column of a header.
struct IndexColumn {
  int32_t columnNumber;  // position of the key column in the table, from 0
  IL2Atom* descriptor;   // the column descriptor of the serving component; null: free
  int32_t code;          // 0 to 5 as the evaluator's, 6 LIKE; -1 after a reset
  IL2Atom* operand;      // the compared expression; a join's partner column
  IL2Atom* component;    // the WHERE component; a range's AND node
  int32_t componentKind;
  QVExpr value;          // the evaluated operand; a LIKE's pattern
  int32_t likePrefix;    // bytes before the first "_" or "%"
  int32_t joinColumn;    // taken by a join comparison of the WHERE clause
  IL2Atom* inList;       // the value list or query of an IN
  // Beyond the described fields.
  int32_t nullTest;      // the operand is the NULL bound of IS [NOT] NULL
  int64_t offset;        // a join link's constant: the key is the partner's value plus it
  int32_t collation;     // collation id the component compares texts under; -1 none
  int32_t keyCode;       // code the key is walked with (perhaps adjusted)
  int32_t keyVerdict;    // QVKeyExact, QVKeyNoRow or QVKeyUnusable
  QVIndexKeyPart key;
};

// One candidate index.
struct QVIndexHeader {
  int32_t indexId;
  int32_t cc;             // key columns
  int32_t hc;             // leading key columns served
  int32_t ohc;            // hc as the last trim left it
  IndexColumn* columns;   // cc entries
  int32_t keyKind;        // IL2IndexKind*
  int32_t keyReference;   // the key's constraint
  int32_t skip;           // 1: not a candidate
  uint32_t estimate;
  int32_t joinList;       // belongs to a list built for joins
  int32_t inHeader;       // serves an IN predicate
  int32_t claj;           // a column is served by a join comparison
  IL2Atom* upperOperand;  // a range's upper bound
  QVExpr upperValue;      // its value; SATISFIES' second text
  int32_t upperCode;
  void* hits;             // full-text hits of a SATISFIES header
  // Beyond the described fields.
  IL2Atom* upperComponent;  // the comparison of the upper bound
  int32_t upperCollation;
  int32_t upperVerdict;
  int32_t upperKeyCode;
  QVIndexKeyPart upperKey;
  QVIndexLikeProbe like;  // the LIKE of the last hit column
  int32_t keysMade;       // the static operands are evaluated into the keys
  int32_t keyVerdict;     // of the whole key: QVKeyExact, QVKeyNoRow or QVKeyUnusable
};

struct QVIndexList {
  int32_t retainCount;
  int32_t indexCount;     // base headers, first in the array
  int32_t headerCount;
  int32_t skipCount;      // passed down from a SELECT; -1 none
  int32_t rowLimit;       // -1 none
  QVTableInterface* selectInterface;  // whose skip count a selection consumes
  QVArray* headers;       // QVIndexHeader*, null where a header moved to a join list
  QVTableInterface* tableInterface;
  QVIndexHeader* current;
  QVExecuteContext* context;
  // Beyond the described fields: components a selection through this list
  // enforced; they are not given back to the where list.
  QVArray* applied;
};

// The full-text engine, not built in this layer: set by the program, fakes
// in tests. Without it every SATISFIES search text counts as unparsable.
struct QVFullTextServices {
  // Hits of a search (second text may be null), or null when the text
  // cannot be searched.
  void* (*qvtvFindHits)(QVExecuteContext* context, QVTableInterface* table, IL2Atom* component, const QVExpr* text,
                        const QVExpr* second);
  uint32_t (*qvtvEstimateSatisfies)(void* hits);
  // The rows of the table the hits name; null for none.
  QVTRowSet* (*qvtvSelectSatisfying)(QVTableInterface* table, void* hits, IL2Atom* component);
  void (*qvtvFreeHits)(void* hits);
};
void qvqoptSetFullTextServices(const QVFullTextServices* services);  // null: none

// ---------------------------------------------------------------------------
// Life (QVIndexLists.cpp).

// A list for the key descriptions (kind-170 list); null when there are none
// or index lists are off.
QVIndexList* qvqoptAllocIndexList(QVExecuteContext* context, QVTableInterface* tableInterface,
                                  IL2Atom* keyDescriptions);
QVIndexList* qvqoptRetainIndexList(QVIndexList* list);
void qvqoptReleaseIndexList(QVIndexList* list);

// Offers: 1 when the list took the component (it need not be evaluated row
// by row unless the trim gives it back), 0 when declined.
int qvqoptReceiveComponent(QVIndexList* list, IL2Atom* column, int32_t op, IL2Atom* operand, IL2Atom* component);
int _receiveLikeComponent(QVIndexList* list, IL2Atom* column, IL2Atom* component, int32_t prefixLength,
                          QVExpr* pattern);
int _receiveINComponent(QVIndexList* list, IL2Atom* column, IL2Atom* component, IL2Atom* inList,
                        int32_t queryFlags);
int _receiveJoinComponent(QVIndexList* list, IL2Atom* left, IL2Atom* right, int32_t op, IL2Atom* component);
int _receiveSatisfiesComponent(QVIndexList* list, IL2Atom* component);
// The interface's join links towards the partners (all when partners is
// null); other: the interface's own list, whose join-marked headers move.
int qvqoptReceiveJoinComponents(QVIndexList* list, QVArray* joins, QVArray* partners, QVIndexList* other);

void qvqoptSetSkipBestIndex(QVIndexList* list, int32_t flag);
int qvqoptSelectIndexByKey(QVIndexList* list, int32_t key);
void qvqoptResetHits(QVIndexList* list);
void qvqoptCutJoinPrefix(QVIndexList* list);
// The distinct interfaces owning the current header's join operands; a new
// array (null without a current header).
QVArray* qvqoptJoinPartners(QVIndexList* list);
void qvqoptSetRowWindow(QVIndexList* list, int32_t skip, int32_t limit, QVTableInterface* selectInterface);
QVIndexHeader* qvqoptCurrentIndex(QVIndexList* list);
void qvqoptSetCurrentIndex(QVIndexList* list, QVIndexHeader* header);

// ---------------------------------------------------------------------------
// Choice (QVIndexChoice.cpp).

int qvqoptTrimIndexes(QVIndexList* list, int32_t splitWhere);
int qvqoptBestIndex(QVIndexList* list, int32_t anyKind);

// ---------------------------------------------------------------------------
// Selection (QVIndexSelection.cpp). Each returns a set the caller owns, or
// null for no row.

QVTRowSet* qvtSelectViaBestIndex(QVIndexList* list, QVExecuteContext* context, void* planText);
// The rows matching the partners' current values, added to rows (taken
// over); rows itself when nothing matched.
QVTRowSet* qvtSelectViaJoinIndex(QVIndexList* list, QVExecuteContext* context, QVTRowSet* rows);
// An index over exactly the n columns (target column descriptors, in
// order) becomes current: 1, else 0.
int qvqoptIndexForValues(QVIndexList* list, int32_t n, IL2Atom* const* columns);
// The rows whose current index key equals the n values.
QVTRowSet* qvqoptSelectViaValues(QVIndexList* list, QVExecuteContext* context, const QVExpr* values);
// The rows whose current index key equals the key columns of row; null
// with *isNull 1 when one of those is NULL.
QVTRowSet* qvqoptRowsMatchingRow(QVIndexList* list, QVExecuteContext* context, QVTRow* row, int32_t* isNull);
// A one-row set with the row of the smallest (largest) key of the first
// base index whose first column is the column; null without one.
QVTRowSet* qvqoptMinRowViaIndex(QVIndexList* list, IL2Atom* column);
QVTRowSet* qvqoptMaxRowViaIndex(QVIndexList* list, IL2Atom* column);

// The row search of MATCH: rows of the query's one table whose select-list
// columns equal the n given values (match kind 1 PARTIAL: a NULL given
// value is left out). Stops at the first match, or with unique 1 at the
// second; the number found.
int32_t qvtinfCountMatchingRows(QVTableInterface* tableInterface, const QVExpr* values, int32_t unique,
                                int32_t matchKind);

// Steps shared by the modules of the index lists.
namespace qvqopt {

QVIndexHeader* headerAt(const QVIndexList* list, int32_t i);  // null for a moved header
// The header's table and whether it has the in-core index the header names
// with the header's key columns; false makes the header unusable.
bool indexUsable(const QVIndexList* list, const QVIndexHeader* header);
// A column's component given back to the interface's where list: not one
// a selection already enforced, and never a join comparison (the processing
// interface evaluates those for every combination).
void giveBack(QVIndexList* list, const IndexColumn& column);
// Whether the column compares with another interface's column.
bool joinOperand(const QVIndexList* list, const IndexColumn& column);
const QVFullTextServices* fullText();
// Every component a header's hit columns serve, the two comparisons of a
// range included, into out.
void hitComponents(const QVIndexHeader* header, QVArray* out);
// Evaluates the operands of the header's hit columns into their keys
// (0 ok, else the verdict that stops: QVKeyNoRow or QVKeyUnusable).
int32_t makeKeys(QVIndexList* list, QVIndexHeader* header);
// Reports a cancelled walk of the table layer to the statement (477).
void reportCancel(QVIndexList* list);

// How a header's keys are walked, made from its keys once they are made.
enum WalkKind : int32_t { WalkEqualOrBound, WalkRange, WalkLike, WalkIn, WalkSatisfies };
constexpr uint32_t kMaxKeyColumns = 64;
struct Walk {
  WalkKind kind;
  uint32_t count;          // key items
  uint32_t code;           // of the last item (WalkEqualOrBound); a range's lower code
  int32_t upperInclusive;  // WalkRange
  QVTKeyItem keys[kMaxKeyColumns];
  QVTKeyItem upper;
};
// False when the header cannot be walked (more key columns than a walk holds).
bool walkOf(const QVIndexHeader* header, Walk* walk);

// Whether a candidate with that estimate stays beside the interface's row
// count (reduced: a count of rows already narrowed).
bool keepsCandidate(uint32_t estimate, int32_t rowCount, bool reduced);

}  // namespace qvqopt
