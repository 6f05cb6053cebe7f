// Helpers the table-interface modules share: tracing, members, the walk
// down a chain of first members. Internal to sql/query.
#pragma once

#include <cstdint>

#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVTableInterface.h"

extern int32_t qvsrvDebugLevel;
extern int32_t qvsrvRowLevelPrivileges;

namespace qvtinf {

// Traces cost one comparison while the debug level is below the line's.
inline bool tracing(int32_t above) { return qvsrvDebugLevel > above; }

inline QVTableInterface* memberAt(const QVTableInterface* self, int32_t i);
// The member list in order; the interface takes the member's one retain.
// A null member is stored too (set operations keep their places).
void addMember(QVTableInterface* self, QVTableInterface* member);

// Checking a stored body without running it: nothing is opened or prepared.
bool compileOnly(const QVExecuteContext* context);
// The context recorded an error or exception since the statement began.
bool contextFailed(const QVExecuteContext* context);
bool contextHasException(const QVExecuteContext* context);

// A table node (kind 27) that is a view (kind 26).
inline bool isView(const IL2Atom* table) { return il2Kind(table) == IL2KindViewTable; }

// The member's rows are materialised: it is evaluated on its own, and a
// lone COUNT(*) becomes an aggregate.
void materialise(QVTableInterface* member);

// Whether the row count is known without fetching, through every member.
bool rowCountKnown(const QVTableInterface* self);

// Every row of the member's table, as a new set (QVFetchPreparation.cpp).
QVTRowSet* allRows(QVTableInterface* member);

}  // namespace qvtinf

inline QVTableInterface* qvtinf::memberAt(const QVTableInterface* self, int32_t i) {
  return self && i >= 0 && i < self->ftblsc ? static_cast<QVTableInterface*>(qvaObjectAtIndex(self->members, i))
                                            : nullptr;
}
