// The fields of the execution context that the SQL language layer keeps its
// state in. The context itself belongs to statement execution, which adds the
// rest of its fields above this layer; until then this record holds what the
// token parser and the error reports use.
//
// A context is used by the one thread that runs its session; nothing in it
// is locked.
#pragma once

#include <cstdint>

#include "QVNodeZones.h"

struct QVTokenParser;
struct QVStringZone;

enum : int32_t {
  QVDIALECT_OWN = 0,
  QVDIALECT_SYBASE = 1,
  QVDIALECT_ORACLE = 2,
};

// The node zones (QVNodeZones) come first, so node operations take the
// context itself.
struct QVExecuteContext : QVNodeZones {
  QVTokenParser* tokenParser;  // made on first use, freed with the context
  int32_t dialect;             // QVDIALECT_*
  QVStringZone* stringZone;    // newest string-zone block, same as the parser's zone head
  int32_t errorCount;          // syntax and semantic errors of the current statement list
  int32_t exceptionCount;
  int32_t nextPlaceholder;     // number the next dynamic parameter gets
  int32_t savedPlaceholder;    // kept by qvtpMark for qvtpResetToMark; 0 when none
  void* session;               // the session the replies go to; NULL in a bare context
  // Parser state.
  int32_t dynamicParameters;    // 1 while PREPARE parses its statement: "?" is allowed
  int32_t statementBlockDepth;  // nested statement lists being read (IF, WHILE bodies)
  int32_t parseDepth;           // nested productions open now (QVParseSupport.h)
  int32_t priorCount;           // PRIOR terms read since a CONNECT BY condition began
  // Nesting of clause contexts (QVContextNesting.h).
  int32_t marker;               // the clause this context stands for; 0 at the top
  QVExecuteContext* parent;     // the enclosing context; NULL at the top
  // SQL text buffer (sql/textgen/QVGenerateSQL.h): bytes written, bytes
  // allocated, the block (null before first use and after a release).
  uint32_t sqlTextLength;
  uint32_t sqlTextCapacity;
  char* sqlText;
  const char* sqlTextFailure;  // why the text since the last reset is not whole; null while it is
  int32_t sqlTextDepth;        // text writers open now
  int32_t sqlTextSecrets;      // how the writers write passwords and keys (QVGSQL_SECRETS_*)
};
