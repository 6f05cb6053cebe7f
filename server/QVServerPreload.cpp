/*
 * Scans TABLE_CACHE_SETTINGS in one transaction and opens the storage table of the rows that ask
 * for it, with log lines around the work. qvsrvPreloadTableCaches owns the transaction, the
 * context and the scan; preloadOne follows one settings row through TABLES to its storage number
 * and opens that. The announced flag is shared between them, so the heading and the closing line
 * appear only when a table was reached. A table that does not open is merely logged: the result
 * depends on the transaction beginning and committing.
 */
#include "QVServerPreload.h"

#include <cstring>
#include <string>

#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVBootstrap.h"
#include "QVCatalogueAccess.h"
#include "QVExecContext.h"
#include "QVLogText.h"
#include "QVServer.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

// Columns of TABLE_CACHE_SETTINGS, TABLES and SCHEMATA read here.
enum : uint32_t {
  kSettingsTable = 3,
  kSettingsLower = 4,
  kSettingsUpper = 5,
  kSettingsPercent = 6,
  kSettingsPreload = 8,
  kTablesSchema = 2,
  kTablesName = 3,
  kTablesStorage = 7,
  kSchemataName = 3,
};
// The cache settings of a table without its own.
constexpr int32_t kDefaultLower = 2000;
constexpr int32_t kDefaultUpper = 20000;
constexpr int32_t kDefaultPercent = 20;

// A null row or value gives an empty text. The value carries a length and no promised terminator,
// so strnlen stays within the length and also cuts zero padding: "Y" followed by two zero bytes,
// length 3, gives "Y".
std::string text(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* value = row ? qvtGetColumnValue(row, column, &length) : nullptr;
  return value ? std::string(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), length))
               : std::string();
}

// The fallback is taken column by column, so a row that sets only its upper bound still shows the
// default lower bound and percentage.
int32_t intOr(QVTRow* row, uint32_t column, int32_t fallback) {
  const int32_t value = qvcatIntColumn(row, column);
  return value == QVCAT_NONE ? fallback : value;
}

// "schema"."table", each name with its double quotes doubled.
std::string quoted(const std::string& name) {
  // A name a"b comes out as "a""b", quotes included.
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Preloads the table of one settings row; false when its TABLES row is missing.
bool preloadOne(QVServer* server, QVExecuteContext* context, QVTRow* settings, bool* announced) {
  const int32_t tables = qvcatTableId(context, QVBT_TABLES);
  QVTRow* table = qvcatRowByKey(context, tables, qvcatIntColumn(settings, kSettingsTable));
  // Leaves before the heading is logged, and the false ends the caller's scan.
  if (!table) return false;
  if (!*announced) qvsrvLogLine(server, "Preloading table caches");
  *announced = true;
  // The schema row may be missing; text() then yields an empty name and the table is still
  // preloaded.
  QVTRow* schema = qvcatRowByKey(context, qvcatTableId(context, QVBT_SCHEMATA), qvcatIntColumn(table, kTablesSchema));
  // Names are the users' own: a line end in one is written \n.
  const std::string name =
      qvsrvLogText(quoted(text(schema, kSchemataName)) + "." + quoted(text(table, kTablesName)), false);
  if (schema) qvtReleaseRow(schema);
  qvsrvLogLine(server, "   Preloading: %s [%d, %d, %d]", name.c_str(), intOr(settings, kSettingsLower, kDefaultLower),
               intOr(settings, kSettingsUpper, kDefaultUpper), intOr(settings, kSettingsPercent, kDefaultPercent));
  // Read before the row is released, since the row must not be used afterwards.
  const int32_t storage = qvcatIntColumn(table, kTablesStorage);
  qvtReleaseRow(table);
  QVTTableHandle* handle = storage == QVCAT_NONE ? nullptr : qvtOpenTable(context->transaction, uint32_t(storage), 0);
  if (!handle)
    qvsrvLogLine(server, "   Table is not preloaded");
  else
    qvsrvLogLine(server, "   Loaded %d rows for %s", qvtRowCount(handle), name.c_str());
  // Also true when the table did not open, so the scan goes on with the next settings row.
  return true;
}

}  // namespace

int qvsrvPreloadTableCaches(QVServer* server) {
  QVTTransaction* transaction =
      qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  if (!transaction) {
    qvsrvLogLine(server, "Could not access TABLE_CACHE_SETTINGS");
    return 0;
  }
  QVExecuteContext* context = qvsrvStartupContext(server, transaction);
  bool announced = false;
  QVTTableHandle* settings = qvcatOpenTableForRead(context, qvcatTableId(context, QVBT_TABLE_CACHE_SETTINGS));
  if (!settings) {
    qvsrvLogLine(server, "Could not access TABLE_CACHE_SETTINGS");
  } else {
    QVTScan scan{};
    for (QVTRow* row = qvtFirstRow(&scan, settings); row; row = qvtNextRow(&scan)) {
      // Looks at position 0 only: "Y" and "YES" match, "NY" and "y" do not.
      const bool preload = text(row, kSettingsPreload).rfind("Y", 0) == 0;
      // A row that asks for no preload counts as found; otherwise it would end the scan.
      const bool found = !preload || preloadOne(server, context, row, &announced);
      qvtReleaseRow(row);
      if (!found) break;
    }
  }
  if (announced) qvsrvLogLine(server, "Preload done");
  // The context was made on this transaction, so it goes before the commit.
  qvecDestroyContext(context);
  // The commit reports success as 0, turned here into the 1 the caller expects. An unreadable
  // settings table alone still gives 1.
  return qvtCommitTransaction(transaction) == 0 ? 1 : 0;
}
