// The open-fetch seam: where a SELECT's result set goes. The server keeps
// the interface under a fetch handle of the session and writes the reply
// header; qvsql-run (QVLocalSession) keeps it to print its rows. Whoever
// fills the record owns what it is given (one retain per registered
// interface).
//
// The record is set once before sessions run and only read afterwards, so
// it needs no lock; the functions run on the session's thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct QVTableInterface;

enum : int32_t {
  QVERR_OPEN_FETCH_MISSING = 123,  // exception: no open-fetch service is set
};

// Where a SELECT's result set goes: the server registers it under a fetch
// handle and writes its reply header; qvsql-run prints its rows. Set once
// before sessions run; a member left null answers exception 123.
struct QVOpenFetchServices {
  // The interface registered under a new fetch handle of the session
  // (retained); the handle, or -1 with the reason added to the context.
  int32_t (*qvsesInsertInFetchTableInterfaces)(void* session, QVTableInterface* tableInterface);
  // The result-set reply header for kind "SELECT", "FETCH", "UNIQUE",
  // "PREPARE" or "ANY": for FETCH the text is returned (the caller frees it
  // with free()), for the others it is added to the statement's replies and
  // NULL is returned.
  char* (*qvsesResultSetReply)(QVExecuteContext* context, QVTableInterface* tableInterface, const char* kind);
};
void qvexecSetOpenFetchServices(const QVOpenFetchServices* services);  // NULL: none
const QVOpenFetchServices* qvexecOpenFetchServices();  // never NULL

// The seam's two calls as qvexecSelect makes them: a member left null adds
// exception 123 naming the call and answers -1 (insert) or NULL (reply).
int32_t qvexecInsertFetch(QVExecuteContext* context, QVTableInterface* tableInterface);
char* qvexecResultSetReply(QVExecuteContext* context, QVTableInterface* tableInterface, const char* kind);
