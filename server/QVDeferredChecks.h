// The constraint checks a connection defers to the commit of its explicit
// transaction (SET CONSTRAINTS, INITIALLY DEFERRED), the constraint modes
// that decide what is deferred, and the runs of the checks.
//
// The store (QVDeferredStore, one per connection, made on first use) keeps
// the checks ordered by (constraint key, row), each recorded once; the
// action checks of foreign keys in their order of recording; and the
// constraint modes. Checks retain their table interfaces, index list and
// row; discarding releases them. The store lives exactly as long as the
// explicit transaction (qvacDiscardDeferredChecks at commit and rollback).
//
// The check routines belong to statement execution's integrity checks,
// reached through QVDeferredCheckServices. A check whose routine is not
// installed answers exception 123, so a deferred check is never skipped
// silently. Runs on the connection's thread only.
#pragma once

#include <cstdint>

struct QVAgentConnection;
struct QVExecuteContext;
struct QVTableInterface;
struct QVTRow;
struct IL2Atom;

// Kinds of checks as the integrity checks record them.
enum : char {
  QVAC_CHECK_CONSTRAINT = 'C',
  QVAC_CHECK_PRIMARY_KEY = 'P',  // runs as "the referenced key still has its row"
  QVAC_CHECK_UNIQUE = 'U',
  QVAC_CHECK_FOREIGN_KEY = 'F',
};
// Kinds of constraint nodes the run dispatches on.
constexpr int QVAC_NODE_UNIQUE = 179;
constexpr int QVAC_NODE_CHECK = 178;
constexpr int32_t QVAC_ALL_CONSTRAINTS = 0x7FFFFFFF;

struct QVDeferredConstraintCheck {
  QVTableInterface* tableInterface;  // retained
  void* indexList;                   // retained
  void* currentIndex;                // restored before the check runs
  QVTRow* row;                       // retained
  IL2Atom* constraint;
  intptr_t constraintKey;  // slot 1 of the constraint node
  char kind;
  QVTableInterface* secondTableInterface;  // retained; foreign keys
};

struct QVDeferredCheckServices {
  int (*qvexecCheckReferencedRowExists)(QVExecuteContext* context, void* indexList, QVTRow* row, intptr_t key);
  int (*qvexecCheckRowIsUnique)(QVExecuteContext* context, void* indexList, QVTRow* row, intptr_t key);
  int (*qvexecCheckConstraintRow)(QVExecuteContext* context, IL2Atom* condition, QVTRow* row,
                                  QVTableInterface* tableInterface, intptr_t key);
  int (*qvexecCheckForeignKeyRow)(QVExecuteContext* context, IL2Atom* constraint, QVTableInterface* referenced,
                                  QVTRow* row);
  int (*qvexecCheckUniqueRows)(QVExecuteContext* context, void* table, intptr_t key, void* first, void* second,
                               void* rowSet);
  int (*qvexecCheckUniqueRowsViaIndex)(QVExecuteContext* context, void* table, intptr_t key, void* first,
                                       void* second, void* rowSet);
  // The index list's retain count and current index; the row set's.
  void (*retainIndexList)(void* indexList);
  void (*releaseIndexList)(void* indexList);
  void* (*currentIndex)(void* indexList);
  void (*setCurrentIndex)(void* indexList, void* index);
  void (*retainRowSet)(void* rowSet);
  void (*releaseRowSet)(void* rowSet);
};

// Installs the services (null: none); the caller keeps them alive.
void qvacSetDeferredCheckServices(const QVDeferredCheckServices* services);

void qvacAddDeferredConstraintCheck(QVAgentConnection* connection, QVExecuteContext* context,
                                    QVTableInterface* tableInterface, void* indexList, QVTRow* row,
                                    IL2Atom* constraint, char kind, QVTableInterface* secondTableInterface);
void qvacAddDeferredForeignKeyOnActionCheck(QVAgentConnection* connection, QVExecuteContext* context, int32_t kind,
                                            void* table, intptr_t constraintKey, void* first, void* second,
                                            void* rowSet);
// Whether a constraint is checked now rather than at commit.
int qvacConstraintCheckIsImmediate(QVAgentConnection* connection, intptr_t constraintKey, int initiallyDeferred,
                                   int deferrable);
// constraintKey QVAC_ALL_CONSTRAINTS for ALL; mode 0 immediate, 1 deferred.
int qvacSetConstraintsMode(QVAgentConnection* connection, intptr_t constraintKey, int32_t mode);
int qvacHasDeferredChecks(QVAgentConnection* connection);
int32_t qvacDeferredCheckCount(QVAgentConnection* connection);
// Run in the current session's context; violations are its error tuples.
void qvacRunDeferredChecksOfConstraint(QVAgentConnection* connection, intptr_t constraintKey);
void qvacRunAllDeferredChecks(QVAgentConnection* connection);
// The constraint modes back to none (end of a transaction).
void qvacResetConstraintModes(QVAgentConnection* connection);
// Frees the store (end of the connection).
void qvacFreeDeferredStore(QVAgentConnection* connection);
