// Index lists while index choice is not built: no list is made, so the
// answers below are those for a null list (see the header).
#include "QVIndexLists.h"

int32_t qvqoptIndexListsEnabled = 0;

QVIndexList* qvqoptAllocIndexList(QVExecuteContext*, QVTableInterface*, IL2Atom*) { return nullptr; }
QVIndexList* qvqoptRetainIndexList(QVIndexList* list) { return list; }
void qvqoptReleaseIndexList(QVIndexList*) {}

int qvqoptReceiveComponent(QVIndexList*, IL2Atom*, int32_t, IL2Atom*, IL2Atom*) { return 0; }
int _receiveLikeComponent(QVIndexList*, IL2Atom*, IL2Atom*, int32_t, QVExpr*) { return 0; }
int _receiveINComponent(QVIndexList*, IL2Atom*, IL2Atom*, IL2Atom*, int32_t) { return 0; }
int _receiveJoinComponent(QVIndexList*, IL2Atom*, IL2Atom*, int32_t, IL2Atom*) { return 0; }
int _receiveSatisfiesComponent(QVIndexList*, IL2Atom*) { return 0; }
int qvqoptReceiveJoinComponents(QVIndexList*, QVArray*, QVArray*, QVIndexList*) { return 0; }

int qvqoptTrimIndexes(QVIndexList*, int32_t) { return 0; }
int qvqoptBestIndex(QVIndexList*, int32_t) { return 0; }
void qvqoptSetSkipBestIndex(QVIndexList*, int32_t) {}
int qvqoptSelectIndexByKey(QVIndexList*, int32_t) { return 0; }
void qvqoptResetHits(QVIndexList*) {}
void qvqoptCutJoinPrefix(QVIndexList*) {}
QVArray* qvqoptJoinPartners(QVIndexList*) { return nullptr; }
void qvqoptSetRowWindow(QVIndexList*, int32_t, int32_t, QVTableInterface*) {}

QVTRowSet* qvtSelectViaBestIndex(QVIndexList*, QVExecuteContext*, void*) { return nullptr; }
QVTRowSet* qvtSelectViaJoinIndex(QVIndexList*, QVExecuteContext*, QVTRowSet* rows) { return rows; }
QVTRowSet* qvqoptMinRowViaIndex(QVIndexList*, IL2Atom*) { return nullptr; }
QVTRowSet* qvqoptMaxRowViaIndex(QVIndexList*, IL2Atom*) { return nullptr; }
