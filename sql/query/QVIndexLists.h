// Index lists: the candidate indexes of a table interface, offered the WHERE
// components and join links that concern key columns.
//
// Index choice is not built yet. Until it is, the switch below stays off and
// this module answers "no index" everywhere: qvqoptAllocIndexList makes no
// list, every offer is declined and no best index exists, so every
// component stays in a where list and is evaluated row by row, which gives
// the same rows. Every function accepts a null list.
//
// One context, one thread; nothing is locked.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVArray;
struct QVExecuteContext;
struct QVExpr;
struct QVIndexList;
struct QVTableInterface;
struct QVTRowSet;

// 0 while index choice is not built: no list is ever made.
extern int32_t qvqoptIndexListsEnabled;

// A list for the interface's key descriptions (kind-170 list); null when
// there are none or lists are off.
QVIndexList* qvqoptAllocIndexList(QVExecuteContext* context, QVTableInterface* tableInterface,
                                  IL2Atom* keyDescriptions);
QVIndexList* qvqoptRetainIndexList(QVIndexList* list);
void qvqoptReleaseIndexList(QVIndexList* list);

// Offers; 1 when the list took the component (it need not be evaluated row
// by row), 0 when declined.
int qvqoptReceiveComponent(QVIndexList* list, IL2Atom* column, int32_t op, IL2Atom* operand, IL2Atom* component);
int _receiveLikeComponent(QVIndexList* list, IL2Atom* column, IL2Atom* component, int32_t prefixLength,
                          QVExpr* pattern);
int _receiveINComponent(QVIndexList* list, IL2Atom* column, IL2Atom* component, IL2Atom* inList,
                        int32_t queryFlags);
int _receiveJoinComponent(QVIndexList* list, IL2Atom* left, IL2Atom* right, int32_t op, IL2Atom* component);
int _receiveSatisfiesComponent(QVIndexList* list, IL2Atom* component);
int qvqoptReceiveJoinComponents(QVIndexList* list, QVArray* joins, QVArray* partners, QVIndexList* other);

// Choice.
int qvqoptTrimIndexes(QVIndexList* list, int32_t splitWhere);
int qvqoptBestIndex(QVIndexList* list, int32_t anyKind);
void qvqoptSetSkipBestIndex(QVIndexList* list, int32_t flag);
int qvqoptSelectIndexByKey(QVIndexList* list, int32_t key);
void qvqoptResetHits(QVIndexList* list);
void qvqoptCutJoinPrefix(QVIndexList* list);
QVArray* qvqoptJoinPartners(QVIndexList* list);  // null without a current header
void qvqoptSetRowWindow(QVIndexList* list, int32_t skip, int32_t limit, QVTableInterface* selectInterface);

// Selection through the chosen index; null without one.
QVTRowSet* qvtSelectViaBestIndex(QVIndexList* list, QVExecuteContext* context, void* planText);
QVTRowSet* qvtSelectViaJoinIndex(QVIndexList* list, QVExecuteContext* context, QVTRowSet* rows);
QVTRowSet* qvqoptMinRowViaIndex(QVIndexList* list, IL2Atom* column);
QVTRowSet* qvqoptMaxRowViaIndex(QVIndexList* list, IL2Atom* column);
