/*
 * Builds the EXTRACT TABLE reply from catalogue rows and the open storage table, appending it
 * piece by piece to the context's SQL buffer. qvexecExtractTableInfo finds the table, opens its
 * storage and only then calls qvexecExtractBegin; the append helpers run between that call and
 * qvexecExtractFinish, so their call order is the order of the entries. The helpers share one
 * Table value, which names the table, the session user and the handle. Each row or row list is
 * released by the function that fetched it, and the TABLES row is held until the last entry that
 * reads it.
 */
#include "QVExtractTable.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "IL2Atom.h"
#include "KSDiagnostics.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckStatement.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVExecContext.h"
#include "QVExtractObjects.h"
#include "QVExtractWriters.h"
#include "QVGenerateSQL.h"
#include "QVIndexCache.h"
#include "QVPrivilegeCache.h"
#include "QVPrivileges.h"
#include "QVSessionErrors.h"
#include "QVTIncoreIndex.h"
#include "QVTIndexStatistics.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableSettings.h"

namespace {

constexpr int32_t kNone = QVCAT_NONE;
constexpr uint32_t kName = 3;
constexpr uint32_t kStorageKindNormalized = 1;

// Catalogue columns read here, by table.
enum : uint32_t {
  // Column 0 has no name here; where it is read it supplies the row's own key, as for the
  // descriptor lookup in appendColumns and the usage lookup in appendIndex.
  kTableCatalog = 1, kTableSchema = 2, kTableIndexMode = 6, kTableStorage = 7,
  kColumnPosition = 1, kColumnDefault = 8,
  kTcConstraint = 3, kTcKind = 4, kTcTable = 5, kTcDeferrable = 6, kTcInitially = 7,
  kRefConstraint = 1, kRefUnique = 2, kRefMatch = 3, kRefUpdate = 4, kRefDelete = 5,
  kIndexTable = 1, kIndexColumnCount = 5, kIndexKind = 8,
  kIcuIndex = 1, kIcuColumn = 3, kIcuPosition = 4,
  kTvTable = 4, kTvTypeColumn = 5, kTvDocumentColumn = 6, kTvOptions = 8, kTvMethod = 9, kTvTypeText = 10,
  kTvVersion = 11,
};

// Kinds not named here, 2 among them, come out of appendIndex as EXPLICIT.
enum : int32_t { kIndexPrimaryKey = 0, kIndexUnique = 1, kIndexForeignKey = 3 };

struct Privilege {
  const char* word;
  QVCachePrivilege bit;
};
// Array order is output order. DELETE appears only in the table list below, since SQL deletes
// whole rows and has no such privilege on a single column.
constexpr Privilege kColumnPrivileges[] = {
    {"SELECT", QVPCHK_SELECT}, {"INSERT", QVPCHK_INSERT}, {"UPDATE", QVPCHK_UPDATE}, {"REFERENCES", QVPCHK_REFERENCES}};
constexpr Privilege kTablePrivileges[] = {{"SELECT", QVPCHK_SELECT},
                                          {"INSERT", QVPCHK_INSERT},
                                          {"UPDATE", QVPCHK_UPDATE},
                                          {"DELETE", QVPCHK_DELETE},
                                          {"REFERENCES", QVPCHK_REFERENCES}};

// Accepts null, so a caller can release the result of a lookup without testing again whether a row
// was found.
void release(QVTRow* row) {
  if (row) qvtReleaseRow(row);
}

// "PRIVS = (" the privileges held, separated by ", ", ")".
template <size_t N, typename Holds>
void appendPrivileges(QVExecuteContext* context, const Privilege (&list)[N], Holds holds) {
  qvgsqlAppendString(context, "PRIVS = (");
  // Cleared by the first word written, not by the first one tested, so a skipped privilege leaves
  // no stray comma: a user holding INSERT and DELETE on the table gets PRIVS = (INSERT, DELETE),
  // one holding none gets PRIVS = ().
  bool first = true;
  for (const Privilege& p : list) {
    if (!holds(p.bit)) continue;
    if (!first) qvgsqlAppendString(context, ", ");
    first = false;
    qvgsqlAppendString(context, p.word);
  }
  qvgsqlPutChar(context, ')');
}

// Only the first byte decides: null, empty text and anything not starting with 'Y' give "N". The
// result is a literal, so it does not depend on the row staying held.
const char* flag(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* text = qvcatTextColumn(row, column, &length);
  return text && length > 0 && text[0] == 'Y' ? "Y" : "N";
}

// Filled once the storage table is open, so handle is not null in the helpers. For a
// DEFINITION_SCHEMA table key is a storage id, and helpers that look key up in the catalogue must
// not be called with it.
struct Table {
  int32_t key;
  int32_t schema;
  int32_t user;
  QVTTableHandle* handle;
};

// Writes one group per row in the order qvexecColumnRows returns them, and writes COLUMNS = ()
// when there are none.
void appendColumns(QVExecuteContext* context, const Table& t) {
  qvgsqlAppendString(context, "COLUMNS = (");
  std::vector<QVTRow*> columns = qvexecColumnRows(context, t.key);
  for (size_t i = 0; i < columns.size(); i++) {
    QVTRow* column = columns[i];
    if (i > 0) qvgsqlAppendString(context, ", ");
    qvgsqlAppendString(context, "{ NAME = ");
    qvexecAppendQuotedColumn(context, column, kName);
    qvexecAppendColumnType(context, column, t.key, t.schema, true);
    uint32_t length = 0;
    // The pointer is tested, not the length: a null default leaves the entry out, an empty but
    // non-null one is written as "".
    if (const char* text = qvcatTextColumn(column, kColumnDefault, &length)) {
      qvgsqlAppendString(context, "; DEFAULT = \"");
      qvexecAppendEscaped(context, text, length);
      qvgsqlPutChar(context, '"');
    }
    // The catalogue counts columns from 1, while the layout and the privilege test below are asked
    // from 0: the first column is 1 in its row and 0 here.
    const int32_t position = qvcatIntColumn(column, kColumnPosition) - 1;
    // Found by table key and column key together. Without a descriptor the code is -1, which
    // matches neither character type, so NORMALIZE is left out.
    QVTRow* descriptor = qvcatRowByTwoIntKeys(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), t.key,
                                              qvcatIntColumn(column, 0), 0);
    const int32_t code = descriptor ? qvcatIntColumn(descriptor, QVDESC_CODE) : -1;
    release(descriptor);
    if (code == QVTypeCharacter || code == QVTypeVarchar) {
      const QVTRowLayout* layout = t.handle->layout;
      // The range tests have to run before qvtLayoutColumnStorage is asked. A missing layout or a
      // position outside it is written as NORMALIZE = NO.
      const bool normalized = layout && position >= 0 && uint32_t(position) < layout->columnCount &&
                              qvtLayoutColumnStorage(layout, uint32_t(position)) == kStorageKindNormalized;
      qvgsqlAppendString(context, normalized ? "; NORMALIZE = YES" : "; NORMALIZE = NO");
    }
    qvgsqlAppendString(context, "; ");
    // Only an answer of exactly 1 counts as held; any other result leaves the word out.
    appendPrivileges(context, kColumnPrivileges, [&](QVCachePrivilege bit) {
      return qvpchkColumnHasPrivilege(context, t.user, t.key, position, bit) == 1;
    });
    qvgsqlAppendString(context, "; }");
  }
  qvexecReleaseRows(columns);
  qvgsqlAppendString(context, "); ");
}

// Adds what a foreign key has beyond the common entries: its rules from the referential row, then
// the table, schema and columns of the constraint it refers to. appendConstraints has already
// opened the group and written NAME and the key's own columns.
void appendForeignKey(QVExecuteContext* context, QVTRow* constraint) {
  const int32_t key = qvcatIntColumn(constraint, kTcConstraint);
  QVTRow* referential =
      qvcatRowByColumnValue(context, qvcatTableId(context, QVBT_REFERENTIAL_CONSTRAINTS), kRefConstraint, key);
  uint32_t length = 0;
  const char* text = nullptr;
  // The entry names hold a blank and so are quoted. Each string also opens the quote of its value,
  // which the loop closes after the escaped text.
  for (auto [entry, column] : {std::pair{"\"MATCH OPTION\" = \"", kRefMatch}, std::pair{"\"UPDATE RULE\" = \"", kRefUpdate},
                               std::pair{"\"DELETE RULE\" = \"", kRefDelete}}) {
    qvgsqlAppendString(context, entry);
    text = qvcatTextColumn(referential, column, &length);
    qvexecAppendEscaped(context, text, length);
    qvgsqlAppendString(context, "\"; ");
  }
  // Has to be read before the release on the next line.
  const int32_t referenced = qvcatIntColumn(referential, kRefUnique);
  release(referential);
  qvgsqlAppendString(context, " REFD_TABLE = ");
  QVTRow* target = referenced == kNone ? nullptr
                                       : qvcatRowByColumnValue(context, qvcatTableId(context, QVBT_TABLE_CONSTRAINTS),
                                                               kTcConstraint, referenced);
  // Reached when no constraint is referenced or its row is gone. A fixed text stands in for the
  // table name, and the REFD_SCHEMA, REFD_NAME and REFD_COLUMNS entries are absent. The
  // referential row is already released and target is null, so this return leaves nothing held.
  if (!target) {
    qvgsqlAppendString(context, "\"Integrity problems\"; ");
    return;
  }
  QVTRow* table = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), qvcatIntColumn(target, kTcTable));
  qvexecAppendQuotedColumn(context, table, kName);
  qvgsqlAppendString(context, ";  REFD_SCHEMA = ");
  qvexecAppendQuotedName(context, QVBT_SCHEMATA, qvcatIntColumn(table, kTableSchema));
  qvgsqlAppendString(context, "; ");
  release(table);
  // The prefix turns the entries into REFD_NAME and REFD_COLUMNS, which keeps them apart from the
  // foreign key's own NAME and COLUMNS in the same group. Null flags drop DEFERRABLE and CHECK
  // TIME.
  qvexecAppendConstraintEntries(context, referenced, "REFD_", nullptr, nullptr);
  release(target);
}

// Conditions often contain quoted names, so the text must be escaped to stay one value: "A" > 1 is
// written as COND = "\"A\" > 1";
void appendCheck(QVExecuteContext* context, QVTRow* constraint) {
  QVTRow* check = qvcatRowByColumnValue(context, qvcatTableId(context, QVBT_CHECK_CONSTRAINTS), 1,
                                        qvcatIntColumn(constraint, kTcConstraint));
  uint32_t length = 0;
  const char* text = qvcatTextColumn(check, 3, &length);
  qvgsqlAppendString(context, "COND = \"");
  qvexecAppendEscaped(context, text, length);
  qvgsqlAppendString(context, "\";");
  release(check);
}

// Fetches the rows once and walks them for the primary key and then for each pass, so the entries
// come out grouped by kind whatever the row order.
void appendConstraints(QVExecuteContext* context, const Table& t) {
  std::vector<QVTRow*> rows = qvexecRowsWith(context, QVBT_TABLE_CONSTRAINTS, kTcTable, t.key);
  auto kind = [](QVTRow* row) {
    uint32_t length = 0;
    const char* text = qvcatTextColumn(row, kTcKind, &length);
    return text && length > 0 ? text[0] : '\0';
  };
  auto entries = [&](QVTRow* row) {
    qvexecAppendConstraintEntries(context, qvcatIntColumn(row, kTcConstraint), "", flag(row, kTcDeferrable),
                                  flag(row, kTcInitially));
  };
  for (QVTRow* row : rows) {
    if (kind(row) != 'P') continue;
    qvgsqlAppendString(context, "\"PRIMARY KEY\" = { ");
    entries(row);
    qvgsqlAppendString(context, "}; ");
    // A table has at most one primary key, so the entry is a single group rather than a list and
    // the walk ends at the first match.
    break;
  }
  struct Pass {
    char kind;
    const char* opening;
    // Adds the entries only this kind has; null for UNIQUE, which needs nothing beyond the common
    // ones.
    void (*more)(QVExecuteContext*, QVTRow*);
  };
  for (const Pass& pass : {Pass{'U', "UNIQUE = (", nullptr}, Pass{'F', "\"FOREIGN KEY\" = (", appendForeignKey},
                           Pass{'C', "CHECK = (", appendCheck}}) {
    bool first = true;
    for (QVTRow* row : rows) {
      if (kind(row) != pass.kind) continue;
      // The first match opens the list and later ones add a comma, so a kind without rows writes
      // nothing. Two unique constraints give UNIQUE = ({...},{...});
      qvgsqlAppendString(context, first ? pass.opening : ",");
      first = false;
      qvgsqlPutChar(context, '{');
      entries(row);
      if (pass.more) pass.more(context, row);
      qvgsqlPutChar(context, '}');
    }
    if (!first) qvgsqlAppendString(context, "); ");
  }
  qvexecReleaseRows(rows);
}

void appendIndex(QVExecuteContext* context, const Table& t, QVTRow* index, bool withSize) {
  const int32_t key = qvcatIntColumn(index, 0);
  qvgsqlAppendString(context, "{ NAME = ");
  qvexecAppendQuotedColumn(context, index, kName);
  qvgsqlAppendString(context, "; COLUMNS = (");
  std::vector<QVTRow*> usage = qvexecRowsWith(context, QVBT_INDEX_COLUMN_USAGE, kIcuIndex, key);
  // Column order is part of what an index is, so the usage rows are put in position order before
  // the names are written; rows with equal positions keep the order they were fetched in.
  std::stable_sort(usage.begin(), usage.end(),
                   [](QVTRow* a, QVTRow* b) { return qvcatIntColumn(a, kIcuPosition) < qvcatIntColumn(b, kIcuPosition); });
  for (size_t i = 0; i < usage.size(); i++) {
    if (i > 0) qvgsqlPutChar(context, ',');
    qvexecAppendQuotedName(context, QVBT_COLUMNS, qvcatIntColumn(usage[i], kIcuColumn));
  }
  qvexecReleaseRows(usage);
  qvgsqlAppendString(context, "); TYPE = ");
  switch (qvcatIntColumn(index, kIndexKind)) {
    case kIndexPrimaryKey: qvgsqlAppendString(context, "\"PRIMARY KEY\";"); break;
    case kIndexUnique: qvgsqlAppendString(context, "UNIQUE;"); break;
    case kIndexForeignKey: qvgsqlAppendString(context, "\"FOREIGN KEY\";"); break;
    default: qvgsqlAppendString(context, "EXPLICIT;"); break;
  }
  if (withSize) qvgsqlAppendString(context, " SIZE = 0;");
  QVIndexCacheInfo info{};
  if (key != kNone) (void)qvtIndexInfo(t.handle, uint32_t(key), &info, sizeof info);  // zeroes when there is none
  uint32_t minimum = info.cacheMinimum, maximum = info.cacheMaximum;
  // Keeps MIN from exceeding MAX in the reply: a minimum of 800 with a maximum of 0 is written as
  // MIN = 0; MAX = 800.
  if (maximum < minimum) std::swap(minimum, maximum);
  qvexecAppendf(context, " CACHE = { MIN = %u; MAX = %u; PERCENT = %u; \"PAGE SIZE\" = %u; \"PAGE COUNT\" = %u; ",
                minimum, maximum, info.cachePercent, info.pageSize, info.pageCount);
  // Closes the CACHE group opened by the call above. SIZE here is the bytes held in the cache,
  // distinct from the SIZE entry of the index itself.
  qvexecAppendf(context, "\"FILE SIZE\" = %u; PAGES = %u; SIZE = %u; LOOKUPS = %u; HITS = %u;  };", info.pageEnd,
                info.pagesInMemory, info.bytesHeld, info.lookups, info.hits);
  const int32_t count = qvcatIntColumn(index, kIndexColumnCount);
  // Without an index key the estimate is 0 and the table is not asked. A missing column count is
  // passed as 0 instead of kNone converted to unsigned.
  const uint32_t estimate = key == kNone ? 0 : qvtRowsPerKey(t.handle, key, count == kNone ? 0 : uint32_t(count));
  qvexecAppendf(context, " ESTIMATE = %u; }", estimate);
}

void appendIndexes(QVExecuteContext* context, const Table& t, bool withSize) {
  std::vector<QVTRow*> indexes = qvexecRowsWith(context, QVBT_INDEXES, kIndexTable, t.key);
  // Unlike COLUMNS, the whole entry is left out when there is nothing to list. The vector is
  // empty, so no rows need releasing.
  if (indexes.empty()) return;
  qvgsqlAppendString(context, "INDEXES = (");
  for (size_t i = 0; i < indexes.size(); i++) {
    if (i > 0) qvgsqlPutChar(context, ',');
    appendIndex(context, t, indexes[i], withSize);
  }
  qvexecReleaseRows(indexes);
  qvgsqlAppendString(context, "); ");
}

// Without statistics nothing is written. Otherwise the block belongs to this function, which must
// reach the free() at its end.
void appendStatistics(QVExecuteContext* context, QVTTableHandle* handle) {
  QVPhysicalTableStatistics* statistics = qvtTableStatistics(handle);
  if (!statistics) return;
  const uint32_t* w = statistics->words;
  // The words are picked by fixed index and not in sequence: the blob size is word 14, and the row
  // cache has PERCENT in word 6 and MAX in word 7, whereas the group below has MAX in 20 and
  // PERCENT in 21.
  qvexecAppendf(context, "\"HEADER SIZE\" = %u; \"ROW SIZE\" = %u; \"BLOB SIZE\" = %u; ", w[1], w[2], w[14]);
  qvexecAppendf(context, "PRELOAD = %s; PERSISTENT = %s; ", w[3] ? "YES" : "NO", w[4] ? "YES" : "NO");
  qvexecAppendf(context, "\"ROW CACHE\" = { MIN = %u; MAX = %u; PERCENT = %u; ", w[5], w[7], w[6]);
  qvexecAppendf(context, "INSERTS = %u; LOOKUPS = %u; HITS = %u; DROPS = %u; ROWS = %u; SIZE = %u; }; ", w[8], w[9],
                w[10], w[11], w[12], w[13]);
  // A zero data size leaves out the whole DOPE CACHE group.
  if (w[15] != 0) {
    qvexecAppendf(context, "\"DOPE CACHE\" = { \"DATA SIZE\" = %u; \"ACCESS SIZE\" = %u; ", w[15], w[16]);
    qvexecAppendf(context, "\"SP REFS\" = %u; \"UNIQUE REFS\" = %u; SIZE = %u; ", w[17], w[18], w[25]);
    qvexecAppendf(context, "MIN = %u; MAX = %u; PERCENT = %u; ", w[19], w[20], w[21]);
    qvexecAppendf(context, "\"ACTUAL SIZE\" = %u; LOOKUPS = %u; HITS = %u; }; ", w[22], w[23], w[24]);
  }
  free(statistics);
}

// The name (column 3) of a COLUMNS row, escaped, without quotes.
void appendColumnName(QVExecuteContext* context, int32_t columnKey) {
  QVTRow* row = columnKey == kNone ? nullptr : qvcatRowByKey(context, qvcatTableId(context, QVBT_COLUMNS), columnKey);
  uint32_t length = 0;
  const char* text = qvcatTextColumn(row, kName, &length);
  qvexecAppendEscaped(context, text, length);
  release(row);
}

// The full-text indexes of the table, from their catalogue rows; a
// catalogue without the table lists none.
void appendTextIndexes(QVExecuteContext* context, int32_t tableKey) {
  qvgsqlAppendString(context, "\"TAV RINE\" = ( ");
  // kNone, which the caller passes for a definition table, gives an empty list without reading the
  // catalogue.
  std::vector<QVTRow*> rows =
      tableKey == kNone ? std::vector<QVTRow*>{} : qvexecRowsWith(context, QVBT_TV_INDEXES, kTvTable, tableKey);
  // Read once, so all entries of a reply agree. The setting removes only VERSION.
  const bool details = !KSDebugIsSet("tvnodetails");
  for (size_t i = 0; i < rows.size(); i++) {
    QVTRow* row = rows[i];
    if (i > 0) qvgsqlAppendString(context, ", ");
    uint32_t length = 0;
    qvexecAppendf(context, "{ PK = %d; NAME = ", int(qvcatIntColumn(row, 0)));
    qvexecAppendQuotedColumn(context, row, kName);
    // From here to the closing quote before VERSION, each piece ends inside an open quote that the
    // next one closes, so none can be dropped or moved alone.
    qvexecAppendf(context, "; METHOD = \"%d\"; \"METHOD ARGS\" = \"", int(qvcatIntColumn(row, kTvMethod)));
    const char* text = qvcatTextColumn(row, kTvOptions, &length);
    qvexecAppendEscaped(context, text, length);
    qvgsqlAppendString(context, "\"; \"DOCUMENT COLUMN\" = \"");
    appendColumnName(context, qvcatIntColumn(row, kTvDocumentColumn));
    const int32_t typeColumn = qvcatIntColumn(row, kTvTypeColumn);
    // The type comes from a column when one is set, otherwise from a fixed text, which gets single
    // quotes inside the double ones: "TYPE" = "'x'".
    if (typeColumn != kNone) {
      qvgsqlAppendString(context, "\"; \"TYPE COLUMN\" = \"");
      appendColumnName(context, typeColumn);
    } else {
      qvgsqlAppendString(context, "\"; \"TYPE\" = \"'");
      text = qvcatTextColumn(row, kTvTypeText, &length);
      qvexecAppendEscaped(context, text, length);
      qvgsqlPutChar(context, '\'');
    }
    qvgsqlAppendString(context, "\"; ");
    if (details) {
      const uint32_t v = uint32_t(qvcatIntColumn(row, kTvVersion));
      // The version is packed as major x 1000000 + minor x 1000 + patch: 3002001 gives 3, then
      // 2001 / 1000 = 2, then 1, written "3.2.1".
      qvexecAppendf(context, "VERSION = \"%u.%u.%u\"; ", v / 1000000, (v % 1000000) / 1000, v % 1000);
    }
    qvgsqlPutChar(context, '}');
  }
  qvexecReleaseRows(rows);
  qvgsqlAppendString(context, " ); ");
}

}  // namespace

// Returns 1 once the reply is added and 0 after raising an exception. Both early failures come
// before qvexecExtractBegin, so the buffer is not reset for a table that cannot be shown.
int qvexecExtractTableInfo(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t schema = il2SlotInt(statement, 1);
  const int32_t key = il2SlotInt(statement, 2);
  const bool withSize = il2SlotInt(statement, 3) == 1;
  if (key == kNone) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "EXTRACT of a table that was not found");
    return 0;
  }
  const bool definition = schema == context->definitionSchemaKey;
  QVTRow* tableRow = definition ? nullptr : qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), key);
  const int32_t storage = definition ? key : qvcatIntColumn(tableRow, kTableStorage);
  QVTTableHandle* handle = storage == kNone ? nullptr : qvcatOpenTableForRead(context, storage);
  if (!handle) {
    release(tableRow);
    // The transaction's own error is preferred because it tells why the open failed. Without a
    // transaction, or with code 0, the general condition is raised, so a 0 result still comes with
    // an exception.
    const int32_t code = context->transaction ? int32_t(qvtErrorCode(context->transaction)) : 0;
    if (code != 0) qvsesExceptionCondition(context, code);
    else qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "EXTRACT TABLE: the table cannot be opened");
    return 0;
  }
  const Table t{key, schema, qviswSessionUserKey(context), handle};
  qvexecExtractBegin(context);
  qvgsqlPutChar(context, '{');
  // The entries in this block need a TABLES row and a catalogue key. What follows it works from
  // the handle, or is given kNone.
  if (!definition) {
    appendColumns(context, t);
    appendPrivileges(context, kTablePrivileges, [&](QVCachePrivilege bit) {
      return qvpchkTableHasPrivilege(context, t.user, key, bit) == 1;
    });
    qvgsqlAppendString(context, "; ");
    appendConstraints(context, t);
    qvexecAppendCatalogAndSchema(context, qvcatIntColumn(tableRow, kTableCatalog), schema);
    qvgsqlAppendString(context, "; TABLE = ");
    qvexecAppendQuotedColumn(context, tableRow, kName);
    qvgsqlAppendString(context, "; \"INDEX MODE\" = \"");
    qvgsqlAppendString(context, qvcatIntColumn(tableRow, kTableIndexMode) == 0 ? "PRESERVE SPACE\"; " : "PRESERVE TIME\"; ");
    appendIndexes(context, t, withSize);
  }
  release(tableRow);
  qvexecAppendf(context, "ROW_COUNT = %d; ", int(qvtRowCount(handle)));
  if (withSize) appendStatistics(context, handle);
  appendTextIndexes(context, definition ? kNone : key);
  qvgsqlPutChar(context, '}');
  return qvexecExtractFinish(context);
}
