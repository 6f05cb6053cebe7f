// GRANT and REVOKE, entered after their first word, and the row-privilege
// mask of ALTER TABLE ... SET DEFAULT PRIVILEGES and UPDATE ... SET
// PRIVILEGES.
//
// Nodes (kinds named in QVParseStatements.h):
//   108 GRANT       1 privilege list or null (ALL PRIVILEGES), 2 object kind, 3 object, 4 grantees,
//                   5 grant option (0 or 1)
//   109 REVOKE      1 GRANT OPTION FOR (0 or 1), 2 privilege list or null, 3 object kind, 4 object,
//                   5 grantees, 6 drop behaviour (0 RESTRICT, 1 CASCADE, -1 after error 157)
//   107 Privilege   1 one QVPRIV_ bit, 2 column list or null
//   222, 223        a procedure or function as object: 1 name or null, 2 parameter types or null,
//                   3 specific name or null
// Grantees are List cells of Identifier nodes; PUBLIC is a cell whose item
// is null. The object is a qualified name, a table name, or a 222/223 node.
//
// Row-privilege mask: three 3-bit classes, the row's owner (bits 0-2), the
// owner's group (3-5) and everybody else (6-8); in each SELECT 1, UPDATE 2,
// DELETE 4.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"
#include "QVPrivileges.h"

struct IL1Atom;

// Privilege bits (slot 1 of kind 107) and the row-privilege mask: QVPrivileges.h.

// Object kinds (slot 2 of GRANT, slot 3 of REVOKE).
enum : int32_t {
  QVOBJECT_DOMAIN = 0,
  QVOBJECT_CHARACTER_SET = 1,
  QVOBJECT_COLLATION = 2,
  QVOBJECT_TRANSLATION = 3,
  QVOBJECT_TABLE = 4,
  QVOBJECT_ROUTINE = 5,
};

enum : int32_t {
  QVERR_GRANT_EXPECTED = 154,
  QVERR_PRIVILEGE_EXPECTED = 155,
  QVERR_PRIVILEGES_EXPECTED = 320,
  QVERR_PRIVILEGE_NOT_FOR_OBJECT = 321,  // semantic
  QVERR_PUBLIC_TWICE = 322,
  QVERR_ROW_PRIVILEGE = 398,
  QVERR_SPECIFIC_WITH_TYPES = 429,  // semantic
};

IL1Atom* qvparseGrant(QVExecuteContext* context);
IL1Atom* qvparseRevoke(QVExecuteContext* context);
// Null for ALL PRIVILEGES.
IL1Atom* qvparsePrivileges(QVExecuteContext* context);
// ON and the object; its kind through objectKind.
IL1Atom* qvparsePrivilegeObject(QVExecuteContext* context, const IL1Atom* privileges, int32_t* objectKind);
int32_t qvparseRowPrivileges(QVExecuteContext* context);
