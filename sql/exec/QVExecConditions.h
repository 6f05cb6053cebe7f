// What statement execution reports besides errors: completion conditions,
// the status that begins every statement reply, and the identity of a new
// session.
//
// Session identity: 0x80000000 | n, n from a process-wide counter starting
// at 1. No row id or schema key has the top bit set, so the identity serves
// as the pseudo-schema key of a session's local temporary tables (and its
// TEMPORARY_TABLES value) without ever meeting a real key or another
// session's. When the numbers run out the connection is refused rather than
// given an identity already in use. Any thread may ask for one.
#pragma once

#include <cstdint>

struct QVExecuteContext;

// Completion condition: the tuple "(<number>, CC, \"\")" goes to the
// session's error list, and is counted, when the session returns completion
// conditions.
void qvsesCompletionCondition(QVExecuteContext* context, int32_t number);
// The same with a text (escaped as tuple texts are; null: the empty text).
void qvsesCompletionCondition2(QVExecuteContext* context, int32_t number, const char* text);

// Reply status of the context's current statement: "00000" success, "00001"
// errors, "00002" exceptions, "00003" completion conditions only, "00004"
// errors or exceptions with completion conditions, "00005" errors and
// exceptions.
const char* qvsesStatusCode(const QVExecuteContext* context);

// 1 with a new identity; 0 when every number has been given out.
int qvsesNewSessionIdentity(uint32_t* identity);
// The number the next identity takes (tests reach the end of the range).
void qvsesSetNextSessionNumber(uint32_t n);
