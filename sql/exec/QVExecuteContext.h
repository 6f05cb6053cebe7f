// The execution context of a session: the record that the parser, the
// checker and the executors share while one request runs.
//
// This holds the fields the SQL language layer keeps its state in; the rest
// of the record joins as the executors land. A context is used by the one
// thread that runs its session; nothing here is locked.
//
// The session and the server are layers above this one: what the context
// needs of them comes through QVExecSessionServices, which the server sets at
// start-up and tests set to small fakes. Without a session (no services set,
// or a context made without one) the answers are those of a context that
// runs for no user in UTC.
#pragma once

#include <cstdint>

struct KSTimeZone;
struct QVSession;

// SQL dialects of a context.
enum : int {
  QVDialectOwn = 0,
  QVDialectSybase = 1,
  QVDialectOracle = 2,
};

// Key of no user (a context without a session).
constexpr int32_t QVNoUserKey = 0x7FFFFFFF;

// Services of the session layer, named for its functions.
struct QVExecSessionServices {
  const KSTimeZone* (*qvsesTimeZone)(const QVSession* session);
  int32_t (*qvsesUserKey)(const QVSession* session);
  int32_t (*qvsrvSystemUserKey)();
};

// Installs the services (copied); NULL clears them. Called once at start-up,
// before any session runs, or by a test while no other thread uses them.
void qvecSetSessionServices(const QVExecSessionServices* services);

struct QVExecuteContext {
  int32_t dialect;     // QVDialect...
  QVSession* session;  // NULL for a context without a session
};

// The session's time zone; NULL (read as UTC) without a session.
const KSTimeZone* qvecSessionTimeZone(const QVExecuteContext* context);
// qvsesUserKey of the context's session (QVNoUserKey without one) and the
// system user's key (QVNoUserKey when the server is not set up).
int32_t qvecSessionUserKey(const QVExecuteContext* context);
int32_t qvecSystemUserKey();
