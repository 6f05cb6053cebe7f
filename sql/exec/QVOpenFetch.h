#pragma once

#include <cstdint>

struct QVExecuteContext;
struct QVTableInterface;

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
