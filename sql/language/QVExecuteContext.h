// The fields of the execution context that the SQL language layer keeps its
// state in. The context itself belongs to statement execution, which adds the
// rest of its fields above this layer; until then this record holds what the
// token parser and the error reports use.
//
// A context is used by the one thread that runs its session; nothing in it
// is locked.
#pragma once

#include <cstdint>

struct QVTokenParser;
struct QVStringZone;

enum : int32_t {
  QVDIALECT_OWN = 0,
  QVDIALECT_SYBASE = 1,
  QVDIALECT_ORACLE = 2,
};

struct QVExecuteContext {
  QVTokenParser* tokenParser;  // made on first use, freed with the context
  int32_t dialect;             // QVDIALECT_*
  QVStringZone* stringZone;    // newest string-zone block, same as the parser's zone head
  int32_t errorCount;          // syntax and semantic errors of the current statement list
  int32_t exceptionCount;
  int32_t nextPlaceholder;     // number the next dynamic parameter gets
  int32_t savedPlaceholder;    // kept by qvtpMark for qvtpResetToMark; 0 when none
  void* session;               // the session the replies go to; NULL in a bare context
};
