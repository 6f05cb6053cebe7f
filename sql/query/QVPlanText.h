// Plan text: how a SELECT asked to describe itself (SET DESCRIBE SELECT)
// was planned, as a property-list-like record in the execution context's
// SQL text buffer, which the session appends to the statement's reply:
//
//   $plan={ SVI_LITERALS = (<index entries>); GROUPS = (<groups>);
//           SVI_JOINS = (<join entries>);  }
//
// Order of writing, each step by one function:
//   qvtinfAllocTableInterface (plan 1)  qvtinfPlanBegin: the buffer emptied,
//       "$plan={ SVI_LITERALS = (", the record in the interface's sinfo
//   qvtSelectViaBestIndex, static selections of the first group
//       qvtinfPlanIndexEntry ... qvtinfPlanIndexEnd, one entry each
//   planGroups, once the groups and the join index lists are made
//       qvtinfPlanGroupsAndJoins: "); GROUPS = (...); SVI_JOINS = (...);  }"
//   qvtinfPrepareTableForFetch, at its end
//       qvtinfPlanFinish: closes a plan that planning never reached the
//       groups of, frees the record; the interface's sinfo holds none after
// The buffer belongs to the context; the plan uses it alone from begin to
// finish, and the text stays there for the reply.
//
// Texts are escaped as every property-list text is: names and items are
// written between double quotes with '"' and '\' preceded by a backslash,
// and a quote inside a character literal is doubled as SQL writes it.
//
// One context, one thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVExecuteContext;
struct QVExpr;
struct QVFetchGroups;
struct QVIndexHeader;
struct QVTableInterface;

struct QVPlanText;

// Null while another plan is being written on this thread.
QVPlanText* qvtinfPlanBegin(QVExecuteContext* context);
// The entry of a selection through the header (the walk kind of
// QVIndexLists.h) that gave rowCount rows. The time is taken from
// qvtinfPlanEntryStart.
void qvtinfPlanEntryStart(QVPlanText* plan);
void qvtinfPlanIndexEntry(QVPlanText* plan, const QVIndexHeader* header, int32_t walkKind,
                          QVTableInterface* tableInterface, int32_t rowCount);
void qvtinfPlanGroupsAndJoins(QVPlanText* plan, const QVFetchGroups* groups);
void qvtinfPlanFinish(QVPlanText* plan);  // null is ignored

// A value as an SQL literal: NULL, numbers, 'text' with quotes doubled,
// DATE '2024-02-29', TIME '...', TIMESTAMP '...', <value> for bits and
// large objects. data is what qvexecValueData gives for the code.
void qvtinfPlanLiteral(QVExecuteContext* context, int32_t code, const void* data, size_t length);
