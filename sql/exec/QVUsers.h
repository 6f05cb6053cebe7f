// The executors of the user statements: CREATE USER, DROP USER, ALTER USER
// ... SET DEFAULT SCHEMA and SET PASSWORD, SET SESSION AUTHORIZATION; and
// the removal of a dropped user's privileges with everything granted from
// them.
//
// Passwords. USERS column 2 holds only the stored form the server makes
// (a salted hash, QVUserServices::qvsrvStoredPassword): never the text the
// statement gave nor its digest. Without that service no password is
// written and the statement fails with exception 123. The _SYSTEM reply
// of ALTER USER ... SET PASSWORD carries no password ("...$msg=" empty).
//
// The session layer is above this one: the program fills QVUserServices
// before sessions run, tests set fakes. Every row is read and written in
// the context's transaction; a failure leaves what was written to the
// statement's rollback. The privilege cache is flushed (not released: other
// sessions use it) before privilege rows change. One context, one thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;

enum : int32_t {
  QVERR_IN_TRANSACTION = 246,      // exception: SET SESSION AUTHORIZATION inside a transaction
  QVERR_SESSION_USER_REFUSED = 340,  // exception: the session could not take the user
};

// Longest user name (bytes) a computed CREATE USER name may have.
constexpr size_t QVEXEC_MAX_USER_NAME = 255;
// Room for a stored password, its NUL included.
constexpr size_t QVEXEC_STORED_PASSWORD_SIZE = 128;

struct QVUserServices {
  // The stored form of the user's password text into out
  // (QVEXEC_STORED_PASSWORD_SIZE bytes): made from the text's digest with
  // the user name, the form clients send, so that the text and its digest
  // both log in. A text already in the stored form is kept as it stands, so
  // a replayed statement sets the same value. False when none could be made.
  bool (*qvsrvStoredPassword)(void* server, const char* userName, const char* text, char* out);
  // Switches the context's session to the user, checking the password
  // digest ("" for none); false when refused. Then its current schema is
  // saved.
  bool (*qvsesSetUser)(QVExecuteContext* context, const char* userName, const char* digest);
  void (*qvsesSaveCurrentSchema)(void* session);
};
void qvexecSetUserServices(const QVUserServices* services);  // null: none

int qvexecCreateUser(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropUser(QVExecuteContext* context, IL2Atom* statement);
int qvexecAlterUserSetDefaultSchema(QVExecuteContext* context, IL2Atom* statement);
int qvexecAlterUserSetPassword(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetSessionAuthorization(QVExecuteContext* context, IL2Atom* statement);

// The user's rows in the four privilege tables, and every row granted
// onward from them, down the chain (cycles end: rows go as they are met).
int qvexecDropUserPrivileges(QVExecuteContext* context, int32_t userKey);
// The same in one privilege table (its QVBT_ slot).
int qvexecDropGranteePrivileges(QVExecuteContext* context, int32_t userKey, int32_t slot);
