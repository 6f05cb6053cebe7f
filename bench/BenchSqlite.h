// The SQLite side of benchmarks: a statement run whose failure ends the run.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace qvbench {

inline void sqliteExec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    fprintf(stderr, "sqlite: %s\n", error ? error : "");
    exit(1);
  }
}

}  // namespace qvbench
