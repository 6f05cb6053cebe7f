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

// The rows of a query with every column of each read as text; the bytes
// read go to *bytes, so that nothing is skipped. A statement that cannot be
// prepared ends the run.
inline size_t sqliteReadAll(sqlite3* db, const char* sql, size_t* bytes) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    exit(1);
  }
  size_t rows = 0;
  *bytes = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows++;
    for (int i = 0; i < sqlite3_column_count(statement); i++) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      *bytes += text ? sqlite3_column_bytes(statement, i) : 0;
    }
  }
  sqlite3_finalize(statement);
  return rows;
}

}  // namespace qvbench
