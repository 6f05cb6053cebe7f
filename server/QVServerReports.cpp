/*
 * Fills two temporary tables with server figures and hands back their table ids, or -1. Both
 * reports build their table with makeTable, insert row by row, write the numbers with setInt and
 * close each row with finish, passing a success flag along so that one failed write fails the
 * whole report. The activity report reads the server's per-minute counters; the zone report scans
 * TABLES and opens each stored table to ask its physical table for four zones. The transaction
 * stays the caller's and is neither committed nor rolled back here.
 */
#include "QVServerReports.h"

#include <cstring>
#include <initializer_list>

#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVBootstrap.h"
#include "QVCatalogueAccess.h"
#include "QVExecContext.h"
#include "QVServer.h"
#include "QVServerConnections.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"
#include "QVTableSettings.h"

namespace {

constexpr uint32_t kIntType = 2;
constexpr uint32_t kIntWidth = 4;
constexpr uint32_t kVarcharType = 10;
constexpr uint32_t kNameWidth = 256;
// A table without a stored form has no zone.
constexpr int32_t kNoZone = 65535;
// TABLES columns read for the zone report.
enum : uint32_t { kTablesKey = 0, kTablesCatalog = 1, kTablesSchema = 2, kTablesName = 3, kTablesStorage = 7 };

// What makeTable needs to know of a column; the varying flag and the storage kind are not given
// but asked of the server for each type and width.
struct ColumnType {
  uint32_t type;
  uint32_t width;
};

// A temporary table of the columns; names are stored at their full width.
QVTTableHandle* makeTable(QVServer* server, QVTTransaction* transaction, std::initializer_list<ColumnType> columns) {
  QVTRowLayout* layout = qvtNewRowLayout(uint32_t(columns.size()), 0);
  if (!layout) return nullptr;
  uint32_t c = 0;
  for (const ColumnType& column : columns) {
    uint32_t varying = 0, storage = 0;
    qvsrvColumnStorageKind(server, column.type, column.width, &varying, &storage);
    // For names the server's varying flag is overridden with 0, which keeps them at full width.
    // The columns take their numbers in list order, from 0.
    qvtSetLayoutColumn(layout, c++, column.width, column.type == kVarcharType ? 0 : varying, storage, column.type);
  }
  QVTTableHandle* table = qvtCreateTable(transaction, layout, 1, 0, 0, 0, 0);
  // The layout is freed here only when no table was made of it; after a success it must not be
  // freed.
  if (!table) qvtFreeRowLayout(layout);
  return table;
}

bool setInt(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  // Big-endian whatever the host, with the bit pattern of negative values kept: 65535 is stored as
  // 00 00 ff ff and -1 as ff ff ff ff.
  store_be32(bytes, uint32_t(value));
  return qvtSetColumnValue(row, column, bytes, 4);
}

// Ends the row's update and releases it; false when either step failed.
bool finish(QVTRow* row, bool written) {
  // The update is ended first in the expression so that it runs even when a write failed; with the
  // operands swapped, a false flag would skip it and the row would be released in mid-update.
  written = qvtEndRowUpdate(row) && written;
  qvtReleaseRow(row);
  return written;
}

}  // namespace

int32_t qvsrvActivityReportTable(QVServer* server, QVTTransaction* transaction) {
  QVTTableHandle* table = makeTable(server, transaction, {{kIntType, kIntWidth}, {kIntType, kIntWidth},
                                                          {kIntType, kIntWidth}, {kIntType, kIntWidth},
                                                          {kIntType, kIntWidth}, {kIntType, kIntWidth},
                                                          {kIntType, kIntWidth}});
  if (!table) return -1;
  for (int32_t minute = 0; minute < QVSRV_ACTIVITY_MINUTES; minute++) {
    QVTRow* row = qvtInsertRow(table);
    if (!row) return -1;
    // Minute 754 of the day becomes hour 12, minute 34.
    bool written = setInt(row, 0, minute / 60) && setInt(row, 1, minute % 60);
    // Class c goes to column 2 + c, after hour and minute. The first failed write ends the loop,
    // and finish still releases the row.
    for (int32_t c = 0; written && c < QVSRV_ACTIVITY_CLASSES; c++)
      written = setInt(row, uint32_t(2 + c), int32_t(qvsrvActivityCount(server, minute, c)));
    if (!finish(row, written)) return -1;
  }
  return int32_t(table->tableId);
}

int32_t qvsrvDiskZoneUsageTable(QVServer* server, QVTTransaction* transaction) {
  QVExecuteContext* context = qvsrvStartupContext(server, transaction);
  QVTTableHandle* tables = qvcatOpenTableForRead(context, qvcatTableId(context, QVBT_TABLES));
  QVTTableHandle* table =
      tables ? makeTable(server, transaction, {{kIntType, kIntWidth}, {kIntType, kIntWidth}, {kIntType, kIntWidth},
                                               {kVarcharType, kNameWidth}, {kIntType, kIntWidth},
                                               {kIntType, kIntWidth}, {kIntType, kIntWidth}, {kIntType, kIntWidth}})
             : nullptr;
  // Without a table the flag starts false, so the scan never begins, yet the context below is
  // still destroyed.
  bool written = table != nullptr;
  QVTScan scan{};
  for (QVTRow* source = written ? qvtFirstRow(&scan, tables) : nullptr; source; source = qvtNextRow(&scan)) {
    const int32_t storage = qvcatIntColumn(source, kTablesStorage);
    // A table with no storage number, or one that does not open, gets no row and is no failure.
    QVTTableHandle* stored = storage == QVCAT_NONE ? nullptr : qvtOpenTable(transaction, uint32_t(storage), 0);
    // After a failure nothing more is inserted, but the scan walks on to its end and releases each
    // source row.
    QVTRow* row = stored && written ? qvtInsertRow(table) : nullptr;
    if (row) {
      uint32_t length = 0;
      const uint8_t* name = qvtGetColumnValue(source, kTablesName, &length);
      bool ok = setInt(row, 0, qvcatIntColumn(source, kTablesCatalog)) &&
                setInt(row, 1, qvcatIntColumn(source, kTablesSchema)) &&
                setInt(row, 2, qvcatIntColumn(source, kTablesKey)) &&
                qvtSetColumnValue(row, 3, name, name ? uint32_t(strnlen(reinterpret_cast<const char*>(name), length)) : 0);
      QVPhysicalTable* physical = stored->physical;
      const int32_t zones[4] = {physical ? qvptTableZone(physical) : kNoZone,
                                physical ? qvptValueStoreZone(physical) : kNoZone,
                                physical ? qvptBlobZone(physical) : kNoZone,
                                physical ? qvptIndexZone(physical) : kNoZone};
      // Zones 0 to 3 fill columns 4 to 7, behind the three keys and the name.
      for (uint32_t z = 0; ok && z < 4; z++) ok = setInt(row, 4 + z, zones[z]);
      // Overwriting the flag loses no earlier failure, because a row exists only while the flag
      // was true.
      written = finish(row, ok);
    } else if (stored) {
      // Reached when the insert was refused, or again after an earlier failure, where the flag is
      // false already.
      written = false;
    }
    qvtReleaseRow(source);
  }
  qvecDestroyContext(context);
  // A true flag implies that the table exists, so its id can be read.
  return written ? int32_t(table->tableId) : -1;
}
