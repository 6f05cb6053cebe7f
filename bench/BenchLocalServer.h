// A database made by the server's bootstrap in an installation folder of
// its own, with a local session of _SYSTEM on it, as qvsql-run runs one:
// for the benchmarks that run SQL statements. Rows are loaded through the
// table layer where INSERT is not built. Any failure ends the program.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "BenchTiming.h"
#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVBootstrap.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCommonDefs.h"
#include "QVDecimal.h"
#include "QVExecuteContext.h"
#include "QVLocalSession.h"
#include "QVServer.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace qvbench {

[[noreturn]] inline void die(const char* program, const std::string& why) {
  fprintf(stderr, "%s: %s\n", program, why.c_str());
  exit(1);
}

// A new installation folder (Library, bin, Databases) under TMPDIR, made
// the process's installation root.
inline std::string makeInstallRoot(const char* prefix) {
  const std::string root = makeWorkFolder(prefix);
  chmod(root.c_str(), 0777);
  for (const char* sub : {"/Library", "/bin", "/Databases"}) mkdir((root + sub).c_str(), 0755);
  std::ofstream(root + "/Library/DefinitionSchema.sql") << qvcatDefinitionSchemaText();
  std::ofstream(root + "/Library/InformationSchema.sql") << "-- nothing yet\n";
  QVCommonDefs(root.c_str());
  return root;
}

struct LocalServer {
  const char* program;
  QVServer server{};
  QVLocalSession* session = nullptr;
};

inline QVLocalReport runSql(LocalServer& q, const std::string& sql) {
  QVLocalReport report;
  if (!qvlocalRun(q.session, sql.data(), sql.size(), &report))
    die(q.program, "quernvale: " + sql + " -> " + report.status + (report.tuples.empty() ? "" : " " + report.tuples[0]));
  return report;
}

// The one value of a COUNT(*) query; the program dies without one.
inline int64_t countOf(LocalServer& q, const std::string& query) {
  const QVLocalReport report = runSql(q, query);
  if (report.results.size() != 1 || report.results[0].size() != 1) die(q.program, "quernvale: no count for " + query);
  return atoll(report.results[0][0].c_str());
}

// Ends the current session, if any, and opens one of the user.
inline void openSessionAs(LocalServer& q, const std::string& user) {
  if (q.session) qvlocalClose(q.session);
  const QVLocalDatabase db{q.server.database,        q.server.baseTableHandler, q.server.defaultCatalogKey,
                           q.server.characterSetKey,  q.server.definitionSchemaKey, q.server.systemUserKey,
                           q.server.publicUserKey,   q.server.bootstrapping,     &q.server};
  std::string why;
  q.session = qvlocalOpen(&db, user.c_str(), &why);
  if (!q.session) die(q.program, "no session of " + user + ": " + why);
}

inline void openLocalServer(LocalServer& q, const std::string& root) {
  const std::string path = root + "/Databases/bench.qv";
  if (!qvsrvInitRecord(&q.server, path.c_str()) || !qvsrvBootstrapDatabase(&q.server) ||
      !qvsrvVerifyDatabase(&q.server) || qvsrvPlaceNewDatabase(&q.server) != 1)
    die(q.program, "cannot make the database");
  openSessionAs(q, "_SYSTEM");
}

inline void closeLocalServer(LocalServer& q) {
  qvlocalClose(q.session);
  qvsrvReleaseDatabase(&q.server);
}

// The rows of a table, counted by SELECT COUNT(*).
inline int64_t countRows(LocalServer& q, const std::string& table) { return countOf(q, "SELECT COUNT(*) FROM " + table); }

// The session's table of that (upper-case) name opened for writing in t.
inline QVTTableHandle* openTableForLoad(LocalServer& q, QVTTransaction* t, const char* name) {
  QVExecuteContext* context = q.session->context;
  context->transaction = qvlocalCurrentTransaction(q.session);
  QVTRow* table = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TABLES), q.session->schemaKey, name);
  if (!table) die(q.program, std::string("no table row for ") + name);
  const int32_t storage = qvcatIntColumn(table, 7);
  qvtReleaseRow(table);
  QVTTableHandle* handle = qvtOpenTable(t, uint32_t(storage), 1);
  if (!handle) die(q.program, "cannot open the table");
  return handle;
}

inline void setIntColumn(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(value));
  qvtSetColumnValue(row, column, bytes, 4);
}

// Row i of the benchmarks' lt(id INTEGER, grp INTEGER, name VARCHAR(20),
// amount NUMERIC(12,2)): i, i % 1000, "name <i>", i. amountSize: the
// stored size of the NUMERIC column.
inline QVTRow* fillLtRow(QVTTableHandle* handle, int32_t i, uint32_t amountSize) {
  uint8_t amount[QVDecImageSize];
  char name[24];
  QVTRow* row = qvtInsertRow(handle);
  setIntColumn(row, 0, i);
  setIntColumn(row, 1, i % 1000);
  const int n = snprintf(name, sizeof name, "name %d", i);
  qvtSetColumnValue(row, 2, name, uint32_t(n));
  QVDecimal value;
  qvdecFromInt(&value, i);
  qvdecToBytes(&value, amount);
  qvtSetColumnValue(row, 3, amount, amountSize);
  return row;
}

inline void insertLtRow(QVTTableHandle* handle, int32_t i, uint32_t amountSize) {
  qvtReleaseRow(fillLtRow(handle, i, amountSize));
}

// The rows 0 to count - 1, entered in the handle's indexes.
inline void insertLtRows(QVTTableHandle* lt, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    QVTRow* row = fillLtRow(lt, i, 12);
    if (!qvtEndRowUpdate(row)) die("insertLtRows", "index entry of a loaded row refused");
    qvtReleaseRow(row);
  }
}

// The benchmarks' lt made and filled with rows 0 to count - 1 through the
// table layer, committed.
inline void loadLt(LocalServer& q, int32_t count) {
  runSql(q, "CREATE TABLE lt (id INTEGER, grp INTEGER, name VARCHAR(20), amount NUMERIC(12,2)); COMMIT");
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* lt = openTableForLoad(q, t, "LT");
  for (int32_t i = 0; i < count; i++) insertLtRow(lt, i, 12);
  if (qvtCommitTransaction(t) != 0) die(q.program, "load commit refused");
}

}  // namespace qvbench
