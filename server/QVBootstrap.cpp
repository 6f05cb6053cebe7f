/*
 * Creates a new database under a temporary name, fills its root and catalogue tables, and checks
 * or upgrades the root tables of an existing one at start. A new database needs three calls in
 * order: qvsrvBootstrapDatabase builds the tables and leaves its transaction open in the server
 * record, qvsrvVerifyDatabase adds the built-in rows in that transaction and commits, and
 * qvsrvPlaceNewDatabase gives the file its final name. An existing file needs only
 * qvsrvVerifyDatabase, which opens it and works in its own transaction. The server record carries
 * the database handle, the pending transaction and the built-in keys from step to step.
 */
#include "QVBootstrap.h"

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "KSByteOrder.h"
#include "KSCipherKey.h"
#include "KSUtilities.h"
#include "KSFile.h"
#include "KSZone.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCollations.h"
#include "QVCommonAlloc.h"
#include "QVCommonDefs.h"
#include "QVIndexBuild.h"
#include "QVExecContext.h"
#include "QVParseSupport.h"
#include "QVPrint.h"
#include "QVPrivilegeCache.h"
#include "QVServer.h"
#include "QVServerSettings.h"
#include "QVSessionErrors.h"
#include "QVTColumnChange.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTokenParser.h"
#include "QVTokens.h"
#include "QVTranslations.h"

namespace {

// Type codes of the root and catalogue columns.
enum : uint32_t { kPrimaryKey = 0, kBoolean = 1, kInt = 2, kChar = 9, kVarchar = 10, kBit = 11, kBlob = 21 };

// Widths of the root tables' text columns.
constexpr uint32_t kVersionWidth = 32;
// This is also the longest name qvsrvCatalogNameOf may produce: the bootstrap passes it a size of
// 129, which is 128 bytes and the NUL.
constexpr uint32_t kCatalogNameWidth = 128;
constexpr uint32_t kRootTableNameWidth = 128;
constexpr uint32_t kRootColumnNameWidth = 64;
// CHAR(n) and VARCHAR(n) of the file: at most this many bytes.
constexpr uint32_t kMaxSchemaWidth = 1u << 30;
// Identifier rule for name columns up to this width.
constexpr uint32_t kIdentifierRuleWidth = 256;

// The suffix is appended to the whole path, so the unfinished file lies in the same folder as the
// final one and a plain rename can move it.
const char* const kNewSuffix = ".new";

// Width comes before type in the brace lists of the root tables. Both are uint32_t, so a swapped
// pair would still compile.
struct Column {
  uint32_t width;
  uint32_t type;
};

// ---- Tokens ----

// The text of a name token: an identifier's, or a keyword's spelling (the
// file's names are ours, and some are words of the language).
const char* wordOf(QVExecuteContext* context, uint16_t token) {
  if (token == QVTK_IDENTIFIER) return qvtpTokenText(context);
  if (token <= QVTK_LAST_KEYWORD) return qvtkKeywordText(token);
  // Numbers and punctuation have no spelling here; the null makes isWord answer false for them.
  return nullptr;
}

// The comparison is exact, so upper and lower case differ.
bool isWord(QVExecuteContext* context, uint16_t token, const char* word) {
  const char* text = wordOf(context, token);
  return text && strcmp(text, word) == 0;
}

// The token is consumed whether it matches or not, so a caller cannot try another word after
// false. Places with a choice peek first and use isWord.
bool expectWord(QVExecuteContext* context, const char* word, const char* what) {
  const uint16_t token = qvtpNextToken(context);
  if (isWord(context, token, word)) return true;
  qvprPrintf("Expected %s, got %d", what, token);
  return false;
}

bool expectToken(QVExecuteContext* context, uint16_t expected, const char* what) {
  const uint16_t token = qvtpNextToken(context);
  if (token == expected) return true;
  qvprPrintf("Expected %s, got %d", what, token);
  return false;
}

// A name of at most limit bytes into out.
bool takeName(QVExecuteContext* context, char* out, uint32_t limit) {
  const uint16_t token = qvtpNextToken(context);
  // The end-of-tokens code is ruled out by name, because the keyword range test alone does not
  // exclude it and the end of the file must not pass as a name.
  const char* text = token == QVTK_IDENTIFIER || (token <= QVTK_LAST_KEYWORD && token != QVTK_END_OF_TOKENS)
                         ? wordOf(context, token)
                         : nullptr;
  if (!text) {
    qvprPrintf("Expected %s, got %d", "IDENTIFIER", token);
    return false;
  }
  // The limit counts bytes without the NUL, so out must have room for limit + 1 bytes.
  if (strlen(text) > limit) {
    qvprPrintf("Name too long in DefinitionSchema.sql: %.64s...", text);
    return false;
  }
  strcpy(out, text);
  return true;
}

// ---- Rows ----

bool setInt(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  // Integers are stored with the high byte first, which readInt relies on: 258 becomes 00 00 01
  // 02.
  store_be32(bytes, uint32_t(value));
  return qvtSetColumnValue(row, column, bytes, 4);
}

// The NUL is not stored; readText puts one back when it reads the value.
bool setText(QVTRow* row, uint32_t column, const char* text) {
  return qvtSetColumnValue(row, column, text, uint32_t(strlen(text)));
}

// The columns of ROOT_COLUMNS.
enum : uint32_t { kRootColumnKey, kRootColumnPosition, kRootColumnTable, kRootColumnName, kRootColumnType,
                  kRootColumnWidth };

// The ROOT_COLUMNS row that describes column position (from 1) of a table:
// the number of a table's rows there is the column count the catalogue reads.
bool insertColumnRow(QVTTableHandle* rootColumns, int32_t tableId, int position, const char* name, uint32_t type,
                     uint32_t width) {
  QVTRow* row = qvtInsertRow(rootColumns);
  if (!row) return false;
  // The row's key is its own row id. The chain stops at the first column that cannot be set, and
  // the row is released either way; on false both callers give up the whole transaction, so a
  // half-filled row does not survive.
  const bool ok = setInt(row, kRootColumnKey, int32_t(qvtRowId(row))) && setInt(row, kRootColumnPosition, position) &&
                  setInt(row, kRootColumnTable, tableId) && setText(row, kRootColumnName, name) &&
                  setInt(row, kRootColumnType, int32_t(type)) && setInt(row, kRootColumnWidth, int32_t(width));
  qvtReleaseRow(row);
  return ok;
}

// A catalogue column: storage as the server keeps such a type, and names
// kept outside the row compared by the identifier rule.
void describeColumn(const QVServer* server, QVTRowLayout* layout, uint32_t c, uint32_t width, uint32_t type) {
  uint32_t varying = 0, storage = 0;
  // The storage kind depends on the server's settings as well as on type and width, so it is asked
  // for each column instead of being fixed in the tables above.
  qvsrvColumnStorageKind(server, type, width, &varying, &storage);
  qvtSetLayoutColumn(layout, c, width, varying, storage, type);
  if ((type == kChar || type == kVarchar) && storage == QVTStorageSeparate && width <= kIdentifierRuleWidth)
    setCollationId(layout, c, QVCOLM_IDENTIFIER_RULE);
}

QVTRowLayout* rootLayout(const QVServer* server, std::initializer_list<Column> columns) {
  // A layout that could not be made is passed on as null, which createTable turns into a null
  // handle, so callers test only the handle.
  QVTRowLayout* layout = qvtNewRowLayout(uint32_t(columns.size()), 0);
  uint32_t c = 0;
  for (const Column& column : columns)
    if (layout) describeColumn(server, layout, c++, column.width, column.type);
  return layout;
}

// Root and catalogue tables are read and written at isolation level 3
// without row locks, whatever a session asks for.
QVTTableHandle* createTable(QVTTransaction* transaction, QVTRowLayout* layout) {
  // The layout is handed over: on failure it is freed here, so a caller must not touch it after
  // the call, whatever the outcome.
  if (!layout) return nullptr;
  QVTTableHandle* handle = qvtCreateTable(transaction, layout, 0, 0, 0, 0, 0);
  if (!handle) {
    qvtFreeRowLayout(layout);
    return nullptr;
  }
  qvtSetTableIsolation(handle, 3);
  qvtSetTableLocking(handle, QVTDisciplineNoRowLocks);
  return handle;
}

// Seconds since the Unix epoch with the microseconds as the fraction: 10 s and 500000 us give
// 10.5.
double wallTime() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return double(now.tv_sec) + double(now.tv_usec) / 1e6;
}

// The bits of the double are copied into an integer and stored high byte first, filling an 8-byte
// BIT column. readDouble reverses exactly these steps.
void setDouble(QVTRow* row, uint32_t column, double value) {
  uint64_t bits;
  memcpy(&bits, &value, 8);
  uint8_t bytes[8];
  store_be64(bytes, bits);
  qvtSetColumnValue(row, column, bytes, 8);
}

// The column numbers must agree with the root layout in qvsrvBootstrapDatabase and with the reads
// in readRootRow and upgradeRootRow. The same values go into the record and the row. Column 4 is
// not set here, and the readers below do not use it.
bool writeRootRow(QVServer* server, QVTTableHandle* root, int32_t tablesId, int32_t columnsId) {
  QVTRow* row = qvtInsertRow(root);
  if (!row) return false;
  server->creationTime = server->secondTimeStamp = wallTime();
  server->maxFetchSize = QVSRV_DEFAULT_FETCH_SIZE;
  server->transactionLogging = 1;
  server->transactionLogLimit = QVSRV_DEFAULT_LOG_LIMIT;
  // An all-zero identity means that there is none to hand over; upgradeRootRow passes on only one
  // that differs from it.
  memset(server->databaseIdentity, 0, sizeof server->databaseIdentity);
  setText(row, 0, QVSRV_VERSION_TEXT);
  setText(row, 1, server->catalogName);
  setInt(row, 2, tablesId);
  setInt(row, 3, columnsId);
  setInt(row, 5, server->options);
  setDouble(row, 6, server->creationTime);
  setDouble(row, 7, server->secondTimeStamp);
  setInt(row, 8, server->maxFetchSize);
  setInt(row, 9, server->transactionLogging);
  setInt(row, 10, server->transactionLogLimit);
  qvtSetColumnValue(row, 11, server->databaseIdentity, sizeof server->databaseIdentity);
  qvtReleaseRow(row);
  return true;
}

// For a server path of /d/shop.db this gives /d/shop.db.new.
std::string newPath(const QVServer* server) { return std::string(server->path) + kNewSuffix; }


// Cells of a built-in row: the row's own key, a number, a text.
struct Cell {
  // Own writes the row's key and Null leaves the column unset. QVCAT_NONE in a list is a Number,
  // so it is stored as a value and can be searched for later.
  enum Kind { Own, Number, Text, Null } kind;
  int32_t number = 0;
  const char* text = nullptr;
  // The constructors are implicit on purpose of use: a brace list can then mix Cell::Own, keys and
  // string literals. A text cell keeps only the pointer, which must live until insertRow has
  // returned.
  Cell(Kind k) : kind(k) {}
  Cell(int32_t n) : kind(Number), number(n) {}
  Cell(const char* t) : kind(Text), text(t) {}
};

// Inserts a row of the catalogue table of slot; its key, or QVCAT_NONE.
int32_t insertRow(QVExecuteContext* context, int32_t slot, std::initializer_list<Cell> cells) {
  QVTTableHandle* handle = qvcatOpenTableForUpdate(context, qvcatTableId(context, slot));
  QVTRow* row = handle ? qvtInsertRow(handle) : nullptr;
  if (!row) return QVCAT_NONE;
  // The key is known as soon as the row exists, so it can be written into the row itself and
  // returned to be used in later rows.
  const int32_t key = int32_t(qvtRowId(row));
  // Cells fill the columns from 0 upward. A list shorter than the table leaves the remaining
  // columns unset, as with the character set key of a schema.
  uint32_t c = 0;
  for (const Cell& cell : cells) {
    if (cell.kind == Cell::Own) setInt(row, c, key);
    if (cell.kind == Cell::Number) setInt(row, c, cell.number);
    if (cell.kind == Cell::Text) setText(row, c, cell.text);
    c++;
  }
  // The insertion counts only when the row update ends well; otherwise the caller gets QVCAT_NONE,
  // although a key had been assigned.
  const bool ended = qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  return ended ? key : QVCAT_NONE;
}

// Changes one integer column of a row found by its key. The update is ended only if it was begun,
// and a row that was found is released in both cases.
bool updateInt(QVExecuteContext* context, int32_t slot, int32_t key, uint32_t column, int32_t value) {
  if (!qvcatOpenTableForUpdate(context, qvcatTableId(context, slot))) return false;
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, slot), key);
  bool done = row && qvtBeginRowUpdate(row);
  if (done) {
    setInt(row, column, value);
    done = qvtEndRowUpdate(row);
  }
  if (row) qvtReleaseRow(row);
  return done;
}

// The built-in rows of a new database, in their order; keys into the record.
bool writeBuiltInRows(QVServer* server, QVExecuteContext* context) {
  // The order matters, because later rows carry the keys of earlier ones: the schema needs the
  // user and the catalog, the character set needs the schema, and the collation needs the
  // character set.
  QVServer& s = *server;
  s.defaultCatalogKey = insertRow(context, QVBT_CATALOGS, {Cell::Own, s.catalogName});
  s.informationSchemaUserKey = insertRow(context, QVBT_USERS, {Cell::Own, "INFORMATION_SCHEMA"});
  s.systemUserKey = insertRow(context, QVBT_USERS, {Cell::Own, "_SYSTEM"});
  s.publicUserKey = insertRow(context, QVBT_USERS, {Cell::Own, "_PUBLIC"});
  // This schema belongs to no user and no catalog. findBuiltInRows looks it up with QVCAT_NONE as
  // the key, so the value stored here must stay the same.
  s.definitionSchemaKey =
      insertRow(context, QVBT_SCHEMATA, {Cell::Own, QVCAT_NONE, QVCAT_NONE, "DEFINITION_SCHEMA"});
  s.informationSchemaKey = insertRow(
      context, QVBT_SCHEMATA, {Cell::Own, s.informationSchemaUserKey, s.defaultCatalogKey, "INFORMATION_SCHEMA"});
  s.characterSetKey = insertRow(context, QVBT_CHARACTER_SETS, {Cell::Own, s.defaultCatalogKey, s.informationSchemaKey,
                                                               "SQL_TEXT", "UNICODE_2.0", 131071});
  const int32_t setUsage =
      insertRow(context, QVBT_USAGE_PRIVILEGES, {Cell::Own, s.systemUserKey, s.publicUserKey, s.defaultCatalogKey,
                                                 s.informationSchemaKey, s.characterSetKey, "CHARACTER SET", "YES"});
  s.collationKey =
      insertRow(context, QVBT_COLLATIONS, {Cell::Own, s.defaultCatalogKey, s.informationSchemaKey,
                                           "DEFAULT_COLLATION", s.characterSetKey, "PAD SPACE", "ORDINAL"});
  const int32_t collationUsage =
      insertRow(context, QVBT_USAGE_PRIVILEGES, {Cell::Own, s.systemUserKey, s.publicUserKey, s.defaultCatalogKey,
                                                 s.informationSchemaKey, s.collationKey, "COLLATION", "YES"});
  // The inserts are checked together at the end. After a failure, later rows may hold QVCAT_NONE
  // as a key, but false makes the caller roll all of them back.
  for (int32_t key : {s.defaultCatalogKey, s.informationSchemaUserKey, s.systemUserKey, s.publicUserKey,
                      s.definitionSchemaKey, s.informationSchemaKey, s.characterSetKey, setUsage, s.collationKey,
                      collationUsage})
    if (key == QVCAT_NONE) return false;
  // Two references point forward and can be filled in only now. The schema row was inserted with
  // columns 0 to 3 and gets its character set in column 4; the character set row has columns 0 to
  // 5 and gets its collation in column 6.
  return updateInt(context, QVBT_SCHEMATA, s.informationSchemaKey, 4, s.characterSetKey) &&
         updateInt(context, QVBT_CHARACTER_SETS, s.characterSetKey, 6, s.collationKey);
}

// The key of a found row, or QVCAT_NONE after logging message.
int32_t keyOf(QVTRow* row, QVServer* server, const char* message) {
  // Takes over the row and releases it, so a lookup can be nested directly in the call. A null
  // message keeps the log quiet when the caller reports for several rows at once.
  const int32_t key = qvcatIntColumn(row, 0);
  if (row) qvtReleaseRow(row);
  if (key == QVCAT_NONE && message) qvsrvLogLine(server, "%s", message);
  return key;
}

// The catalogue's services (collation and translation rows, the server's
// column storage) and the character tables loaded through them.
bool loadCharacterTables(QVExecuteContext* context) {
  // Both installs must come before the two initialisers, which load through them. The rows
  // themselves must exist by then, so a new database gets here only after writeBuiltInRows.
  qvcatInstallSeams();
  qvsrvInstallCatalogueServices();
  return qvtrnmInitialize(context) && qvcolmInitialize(context);
}

// A leftover of a bootstrap that did not finish; none is the usual case.
void removeNewFile(QVServer* server) {
  const std::string path = newPath(server);
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    qvsrvLogLine(server, "Could not remove %s: %s", path.c_str(), strerror(errno));
}

bool failBootstrap(QVServer* server) {
  // The database is released before its file is removed. The result is constantly false, so that a
  // failing step can end with a single return.
  qvsrvReleaseDatabase(server);
  removeNewFile(server);
  server->bootstrapping = 0;
  return false;
}

}  // namespace

QVExecuteContext* qvsrvStartupContext(QVServer* server, QVTTransaction* transaction) {
  // The caller destroys the context. The keys are copied as they stand in the record at this
  // moment, so verifyIn and findBuiltInRows must set them again once they have written or found
  // the rows.
  QVExecuteContext* context = qvecCreateContext(nullptr, 2);
  context->server = server;
  context->transaction = transaction;
  context->database = server->database;
  context->baseTableHandler = server->baseTableHandler;
  context->baseTableInfo = qvcatBaseTableInfo(server->baseTableHandler);
  context->catalogKey = server->defaultCatalogKey;
  context->characterSetKey = server->characterSetKey;
  context->definitionSchemaKey = server->definitionSchemaKey;
  return context;
}

// Makes a catalog name from a file name by dropping the last extension and raising the rest to
// upper case: shop.db gives SHOP and a.b.db gives A.B. A leading dot does not start an extension,
// so .db gives .DB. An empty name, or one that leaves no room for the NUL, is refused.
bool qvsrvCatalogNameOf(const char* fileName, char* name, uint32_t size) {
  const char* dot = strrchr(fileName, '.');
  const size_t length = dot && dot != fileName ? size_t(dot - fileName) : strlen(fileName);
  if (length == 0 || length >= size) return false;
  // toupper is undefined for negative values, which a plain char above 127 can be; hence the cast.
  for (size_t i = 0; i < length; i++) name[i] = char(toupper(static_cast<unsigned char>(fileName[i])));
  name[length] = 0;
  return true;
}

// Reads one column type and fills width and type, answering 1, or 0 when the text is no known
// type. INT gives width 4 and type 2, VARCHAR(128) gives width 128 and type 10.
int qvsrvParseColumnType(QVExecuteContext* context, QVSchemaColumn* column) {
  const uint16_t token = qvtpNextToken(context);
  // These types have a fixed width and take no parentheses. INT and INTEGER are two spellings of
  // one type.
  static const struct {
    const char* word;
    uint32_t width;
    uint32_t type;
  } kFixed[] = {{"PRIMARY_KEY", 4, kPrimaryKey}, {"INT", 4, kInt},      {"INTEGER", 4, kInt},
                {"BOOLEAN", 1, kBoolean},        {"BLOB", 24, kBlob}};
  for (const auto& fixed : kFixed)
    if (isWord(context, token, fixed.word)) {
      column->width = fixed.width;
      column->type = fixed.type;
      return 1;
    }
  const bool isChar = isWord(context, token, "CHAR");
  if (!isChar && !isWord(context, token, "VARCHAR")) return 0;
  if (!expectToken(context, QVTK_LEFT_PAREN, "'('") || !expectToken(context, QVTK_UNSIGNED, "<unsigned integer>"))
    return 0;
  const int32_t width = qvtpTokenInteger(context);
  // The sign is tested before the cast, since a negative number would turn into a huge unsigned
  // width. 1073741824 is the largest width accepted.
  if (width <= 0 || uint32_t(width) > kMaxSchemaWidth) {
    qvprPrintf("Bad width in DefinitionSchema.sql: %d", width);
    return 0;
  }
  if (!expectToken(context, QVTK_RIGHT_PAREN, "')'")) return 0;
  column->width = uint32_t(width);
  column->type = isChar ? kChar : kVarchar;
  return 1;
}

// Reads the parenthesised column list of an index, the word INDEX being consumed already, and
// builds the index at once. Names become positions from 0: with columns A, B, C the list (C, A)
// gives the keys 2 and 0. The index id comes from the table id and the index's place in the
// statement, so reordering the indexes of a table changes their ids.
int qvsrvParseIndex(QVExecuteContext* context, QVTTableHandle* table, int32_t index, const QVSchemaColumn* columns,
                    int count) {
  if (!expectToken(context, QVTK_LEFT_PAREN, "'('")) return 0;
  uint32_t keys[QVSRV_MAX_SCHEMA_COLUMNS];
  uint32_t keyCount = 0;
  // The loop body runs before the comma test, so an index has at least one column.
  do {
    char name[QVSRV_SCHEMA_NAME_SIZE];
    if (!takeName(context, name, QVSRV_SCHEMA_NAME_SIZE - 1)) return 0;
    int found = -1;
    for (int c = 0; c < count && found < 0; c++)
      if (qvcolmCompareNames(columns[c].name, name) == 0) found = c;
    if (found < 0) {
      qvsesSemanticError(context, QVSRV_ERR_NO_SUCH_COLUMN, name);
      qvprPrintf("DefinitionSchema.sql: no column %s in the index of table %u", name, table->tableId);
      return 0;
    }
    // A list can repeat names and so be longer than the table is wide; the test keeps the write
    // below inside the array.
    if (keyCount == QVSRV_MAX_SCHEMA_COLUMNS) return 0;
    keys[keyCount++] = uint32_t(found);
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  if (!expectToken(context, QVTK_RIGHT_PAREN, "')'")) return 0;
  // The new table is empty and the bootstrap transaction holds it
  // exclusively, as a stored index build needs.
  return qvtCreateIndex(table, uint32_t(qvsrvCatalogIndexId(int32_t(table->tableId), index)), keyCount, keys, 0, 0,
                        0, kQVIndexCheckNone, nullptr, nullptr, nullptr) == 1;
}

// Runs through statements of the form CREATE TABLE name (column type, ..., INDEX (column, ...),
// ...); and for each one creates the table, its indexes, one ROOT_TABLES row and one ROOT_COLUMNS
// row per column. Nothing is undone here on failure: the caller gives up the whole new file.
int qvsrvLoadDefinitionSchema(QVServer* server, QVExecuteContext* context, QVTTableHandle* rootTables,
                              QVTTableHandle* rootColumns) {
  const char* library = QVCommonPath(QVPathLibrary);
  if (!library) {
    qvprPrintf("No Library folder: cannot read DefinitionSchema.sql");
    return 0;
  }
  const std::string path = std::string(library) + "/DefinitionSchema.sql";
  char* text = QVCommonReadFile(path.c_str());
  if (!text) return 0;
  // Only errors added by this tokenising count, whatever the context held before.
  const int32_t errorsBefore = context->errorCount;
  qvtpTokenize(context, text, strlen(text));
  // From here on the parser works on the context's tokens, so the text can go before parsing
  // starts.
  QVCommonFree(text);
  if (context->errorCount != errorsBefore) {
    qvprPrintf("Errors found during lexical analysis of: %s", path.c_str());
    return 0;
  }
  QVTTransaction* transaction = server->bootstrapTransaction;
  // One array serves all the tables in turn, and count says how much of it belongs to the current
  // one. It is freed once, after the loop, which is why failures inside leave with break and not
  // with return.
  auto* columns = static_cast<QVSchemaColumn*>(
      QVCommonCalloc(QVSRV_MAX_SCHEMA_COLUMNS, sizeof(QVSchemaColumn), "QVSchemaColumn"));
  int result = 1;
  while (result && qvtpPeekToken(context) != QVTK_END_OF_TOKENS) {
    // Each statement counts as failed until its last row is written, so any break below yields 0.
    // A file without tokens never enters the loop and yields 1.
    result = 0;
    char tableName[QVSRV_SCHEMA_NAME_SIZE];
    if (!expectWord(context, "CREATE", "CREATE") || !expectWord(context, "TABLE", "TABLE") ||
        !takeName(context, tableName, kRootTableNameWidth) || !expectToken(context, QVTK_LEFT_PAREN, "'('"))
      break;
    int count = 0;
    bool ok = true;
    // The word INDEX ends the column list, so no column can have that name. The peek leaves the
    // token in place for the index loop.
    while (ok && !isWord(context, qvtpPeekToken(context), "INDEX")) {
      if (count == QVSRV_MAX_SCHEMA_COLUMNS) {
        qvprPrintf("Too many columns in table %s of DefinitionSchema.sql", tableName);
        ok = false;
        break;
      }
      ok = takeName(context, columns[count].name, kRootColumnNameWidth) &&
           qvsrvParseColumnType(context, &columns[count]);
      if (!ok) break;
      count++;
      // Without a comma the list is over, and the closing parenthesis is checked after the index
      // loop.
      if (!qvtpAcceptToken(context, QVTK_COMMA)) break;
    }
    if (!ok || count == 0) break;
    // A null layout is not reported here: createTable answers it with a null handle, and both
    // failures share one message.
    QVTRowLayout* layout = qvtNewRowLayout(uint32_t(count), 0);
    for (int c = 0; layout && c < count; c++)
      describeColumn(server, layout, uint32_t(c), columns[c].width, columns[c].type);
    QVTTableHandle* table = createTable(transaction, layout);
    if (!table) {
      qvprPrintf("Could not create table %s of DefinitionSchema.sql", tableName);
      break;
    }
    // Indexes are numbered from 0 within each table. They are built before any row goes in, while
    // the table is still empty.
    for (int32_t index = 0; ok && isWord(context, qvtpPeekToken(context), "INDEX"); index++) {
      qvtpNextToken(context);
      ok = qvsrvParseIndex(context, table, index, columns, count);
      if (ok && !qvtpAcceptToken(context, QVTK_COMMA)) break;
    }
    if (!ok || !expectToken(context, QVTK_RIGHT_PAREN, "')'") || !expectToken(context, QVTK_SEMICOLON, "';'"))
      break;
    const int32_t tableId = int32_t(table->tableId);
    QVTRow* row = qvtInsertRow(rootTables);
    if (!row) break;
    // The key here is the id of the table described, not the row's own id as in ROOT_COLUMNS.
    // ROOT_COLUMNS rows refer to their table by this id.
    setInt(row, 0, tableId);
    setText(row, 1, tableName);
    qvtReleaseRow(row);
    // Positions count from 1, so the column at c = 0 is recorded as position 1.
    for (int c = 0; c < count && ok; c++)
      ok = insertColumnRow(rootColumns, tableId, c + 1, columns[c].name, columns[c].type, columns[c].width);
    result = ok ? 1 : 0;
  }
  QVCommonFree(columns);
  return result;
}

// Builds the new file with its root tables and the tables of the schema file. On success it
// returns 1 with the transaction still open, so the file holds nothing committed yet; on any
// failure the database is released and its file removed.
int qvsrvBootstrapDatabase(QVServer* server) {
  qvprPrintf("Bootstrapping new database: %s", server->path);
  qvsrvLogLine(server, "Bootstrapping new database");
  server->bootstrapping = 1;
  if (!qvsrvCatalogNameOf(server->name, server->catalogName, kCatalogNameWidth + 1)) {
    qvprPrintf("Failed to create database: %s", server->name);
    qvsrvLogLine(server, "The database name does not fit a catalog name of %u bytes", kCatalogNameWidth);
    return failBootstrap(server);
  }
  // A file left by an earlier bootstrap that did not finish is not a database.
  removeNewFile(server);
  char* message = nullptr;
  // The key text is passed only for an enciphered database; otherwise the storage gets null.
  server->database = qvtCreateDatabase(newPath(server).c_str(), server->encipheredDisk ? server->keyText : nullptr,
                                       server->storageDriver, &message);
  if (!server->database) {
    qvprPrintf("Failed to create database: %s", server->name);
    qvsrvLogLine(server, "%s", message ? message : "");
    ksZoneFree(nullptr, message);
    return failBootstrap(server);
  }
  // The file exists by now, so a refused key format also has to go through failBootstrap to remove
  // it.
  if (server->encipheredDisk && !qvtKeyFormatSupported(server->keyText)) {
    qvprPrintf("Unsupported key format. Failed to create database: %s", server->name);
    return failBootstrap(server);
  }
  // The compare function is set before any table or index is made, because indexes are ordered by
  // it. It belongs to the open database object, so the code sets it again after opening the file.
  qvtSetCompareFunction(server->database, qvsrvCompareValues);
  // The transaction is kept in the record because a non-null value there is how
  // qvsrvVerifyDatabase recognises a new database.
  server->bootstrapTransaction =
      qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTransaction* transaction = server->bootstrapTransaction;
  if (!transaction) return failBootstrap(server);
  const QVServer* s = server;
  QVTTableHandle* root =
      createTable(transaction, rootLayout(s, {{kVersionWidth, kVarchar}, {kCatalogNameWidth, kVarchar},
                                              {4, kInt}, {4, kInt}, {kCatalogNameWidth, kVarchar}, {4, kInt},
                                              {8, kBit}, {8, kBit}, {4, kInt}, {4, kInt}, {4, kInt}, {12, kBit}}));
  // ROOT_ROOT has to be the first table made, as verifyIn opens it by the fixed id 0 and learns
  // the other ids from its row.
  if (!root || root->tableId != 0) {
    qvsrvLogLine(server, "Broken invariant for ROOT_ROOT");
    return failBootstrap(server);
  }
  // The ids of these two tables are not fixed; writeRootRow records them in columns 2 and 3.
  QVTTableHandle* tables = createTable(transaction, rootLayout(s, {{4, kPrimaryKey}, {kRootTableNameWidth, kVarchar}}));
  // The columns must keep the order of the kRootColumn constants, which insertColumnRow writes by.
  QVTTableHandle* columns = createTable(
      transaction, rootLayout(s, {{4, kPrimaryKey}, {4, kInt}, {4, kPrimaryKey}, {kRootColumnNameWidth, kVarchar},
                                  {4, kInt}, {4, kInt}}));
  if (!tables || !columns) return failBootstrap(server);
  // No built-in row exists yet, so the catalogue keys in this context mean nothing; the schema
  // load needs it for tokens and errors.
  QVExecuteContext* context = qvsrvStartupContext(server, transaction);
  const int loaded = qvsrvLoadDefinitionSchema(server, context, tables, columns);
  qvecDestroyContext(context);
  if (!loaded || !writeRootRow(server, root, int32_t(tables->tableId), int32_t(columns->tableId)))
    return failBootstrap(server);
  qvsrvLogLine(server, "Bootstrapping DEFINITION_SCHEMA done");
  return 1;
}

// ---- Verification ----

namespace {

const char* const kSevere = "Severe integrity problems in the root tables";

// Shared by the whole process and null until qvsrvSetHostListNoter is called. It has to be set
// before the verification of an existing database for the call there to reach it.
QVHostListNoter gHostListNoter = nullptr;

// Step 1 for an existing file: the key given must be the file's.
bool checkKey(QVServer* server) {
  // A key id of 0 stands for a file that is not enciphered. With the server's flag this gives four
  // cases: key given and file plain, key given and file enciphered, no key and file enciphered,
  // and neither, which simply passes.
  const uint32_t keyId = qvtDatabaseKeyId(server->path);
  if (server->encipheredDisk) {
    if (keyId == 0) {
      qvprPrintf("The database %s is not encrypted", server->path);
      // A key given for a plain file does not stop the start. The key text and the flag are
      // dropped, so that openAtPath then opens the file without a key.
      qvsrvDropKeyText(server);
      server->encipheredDisk = 0;
      return true;
    }
    // The ids are compared, not the keys; a missing key text counts as a mismatch.
    if (!server->keyText || keyId != kscKeyIdFromText(server->keyText)) {
      qvprPrintf("Key ident mismatch for : %s", server->path);
      qvsrvLogLine(server, "Key ident mismatch");
      return false;
    }
    return true;
  }
  if (keyId != 0) {
    qvprPrintf("The database %s is encrypted, you must specify the key", server->path);
    qvsrvLogLine(server, "Key not specified");
    return false;
  }
  return true;
}

// Opens the file at the record's path with its key.
bool openAtPath(QVServer* server) {
  // The message is freed on both paths, after it has been logged on failure. qvsrvPlaceNewDatabase
  // also calls this directly, without checkKey, since it reopens the file with the key it was made
  // with.
  char* message = nullptr;
  server->database = qvtOpenDatabase(server->path, QVTAccessReadWrite,
                                     server->encipheredDisk ? server->keyText : nullptr, server->storageDriver,
                                     &message);
  if (!server->database) {
    qvsrvLogLine(server, "Failed to access database: %s", server->path);
    qvsrvLogLine(server, "%s", message ? message : "");
  }
  ksZoneFree(nullptr, message);
  return server->database != nullptr;
}

// The order matters: checkKey may clear encipheredDisk, and openAtPath reads it.
bool openExisting(QVServer* server) { return checkKey(server) && openAtPath(server); }

// Root and catalogue tables run at level 3 without row locks.
void setLevelThree(QVTTableHandle* handle) {
  // Only a setting that differs is written, so a table already in this state is left alone.
  if (qvtTableIsolation(handle) != 3) qvtSetTableIsolation(handle, 3);
  if (qvtTableLocking(handle) != QVTDisciplineNoRowLocks) qvtSetTableLocking(handle, QVTDisciplineNoRowLocks);
}

// A text column into out (NUL-terminated); false when it is null or does
// not fit.
bool readText(QVTRow* row, uint32_t column, char* out, uint32_t size) {
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, column, &length);
  // A value exactly as long as the buffer is refused, because the NUL needs one more byte: 128
  // bytes fit only into 129.
  if (!value || length >= size) return false;
  memcpy(out, value, length);
  out[length] = 0;
  return true;
}

bool readInt(QVTRow* row, uint32_t column, int32_t* out) {
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, column, &length);
  // A null or a value of another length is an error, and out then keeps its old content.
  if (!value || length != 4) return false;
  *out = int32_t(load_be32(value));
  return true;
}

bool readDouble(QVTRow* row, uint32_t column, double* out) {
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, column, &length);
  if (!value || length != 8) return false;
  const uint64_t bits = load_be64(value);
  memcpy(out, &bits, 8);
  return true;
}

// Gives the same bytes as setDouble, for use as the default of a new column where there is no
// single row to write to.
void doubleBytes(double value, uint8_t bytes[8]) {
  uint64_t bits;
  memcpy(&bits, &value, 8);
  store_be64(bytes, bits);
}

// The ids start at -1, which openRootTable refuses, so an id that was not read cannot open a table
// by accident.
struct RootIds {
  int32_t tables = -1;
  int32_t columns = -1;
};

// Steps 3 to 5: the one root row's version, catalog name, root table ids
// and option bits. endMessage is set where the failure is an integrity one.
bool readRootRow(QVServer* server, QVTTableHandle* root, RootIds* ids, const char** endMessage) {
  QVTScan scan{};
  QVTRow* row = qvtFirstRow(&scan, root);
  if (!row) {
    qvsrvLogLine(server, "No row found in: ROOT_ROOT");
    *endMessage = kSevere;
    return false;
  }
  int32_t stored = 0;
  // A row is read by column position: the columns read must exist.
  bool ok = qvtLayoutColumnCount(root->layout) >= 6 && readText(row, 0, server->storedVersion, sizeof server->storedVersion) &&
            readText(row, 1, server->catalogName, sizeof server->catalogName) && readInt(row, 2, &ids->tables) &&
            readInt(row, 3, &ids->columns) && readInt(row, 5, &stored);
  qvtReleaseRow(row);
  if (!ok) {
    qvsrvLogLine(server, "The root row of ROOT_ROOT is damaged");
    *endMessage = kSevere;
    return false;
  }
  // Text without a readable number gives -1 and is thus treated like an old version. Either way
  // the start goes on, with qvsrvCompatibility cleared.
  if (qvsrvVersionMajor(server->storedVersion) <= 1) {
    qvsrvCompatibility = 0;
    qvsrvLogLine(server, "Please rebuild database with newest version of Quernvale");
  }
  // The scan that found the first row is continued; the first row itself has been released, its
  // values being copied out already.
  if (QVTRow* second = qvtNextRow(&scan)) {
    qvtReleaseRow(second);
    qvsrvLogLine(server, "More than one row in: ROOT_ROOT");
    return false;
  }
  // The stored bits hold: a database has row privileges from its creation
  // or never.
  const int32_t asked = server->options;
  // The two options follow different rules. Row privileges come from the file alone, while index
  // mode holds if either the file or the request has it. A file with only index mode, opened with
  // a request for only row privileges, ends up with index mode alone.
  if (stored & QVSRV_OPTION_ROW_PRIVILEGES) {
    qvsrvRowLevelPrivileges = 1;
  } else {
    if (asked & QVSRV_OPTION_ROW_PRIVILEGES) qvsrvLogLine(server, "-rlpriv option ignored");
    qvsrvRowLevelPrivileges = 0;
  }
  if (stored & QVSRV_OPTION_INDEX_MODE) qvsrvSettings.indexMode = 1;
  server->options = (stored & QVSRV_OPTION_ROW_PRIVILEGES) |
                    ((stored | asked) & QVSRV_OPTION_INDEX_MODE);
  setLevelThree(root);
  return true;
}

// The value must point to at least width bytes, since its length is given as width. A negative
// answer from the storage means that the column was not added.
bool addRootColumn(QVServer* server, QVTTableHandle* root, uint32_t width, uint32_t type, const void* value) {
  uint32_t varying = 0, storage = 0;
  qvsrvColumnStorageKind(server, type, width, &varying, &storage);
  if (qvtAddColumn(root, width, varying, storage, type, value, width) >= 0) return true;
  qvsrvLogLine(server, "Could not upgrade ROOT_ROOT");
  return false;
}

// Step 6: a root row of an older layout gets the columns it lacks, each
// with its default, one layout after the other; then the values of columns
// 6 to 11 go into the record, and an identity handed over in column 11 goes
// to the storage system.
bool upgradeRootRow(QVServer* server, QVTTableHandle* root, const char** endMessage) {
  // The count is read afresh at each step, because every added column changes it. That lets the
  // steps chain: a row of 6 columns goes to 8, then 9, 10, 11 and 12, while one of 10 enters
  // halfway.
  const auto count = [root] { return qvtLayoutColumnCount(root->layout); };
  // Columns 6 and 7, the two time stamps, are added as a pair and start with the same time.
  if (count() == 6) {
    uint8_t now[8];
    doubleBytes(ksWallTime(), now);
    if (!addRootColumn(server, root, 8, kBit, now) || !addRootColumn(server, root, 8, kBit, now)) return false;
  }
  // Seven columns match no known layout, as the step above goes from 6 straight to 8; so 7, or
  // fewer than 6, is damage and not an older version.
  if (count() < 8) {
    qvsrvLogLine(server, "ROOT_ROOT has %u columns", count());
    *endMessage = kSevere;
    return false;
  }
  // The buffer has the size of the widest default, the 12 bytes of column 11; the integer columns
  // use its first 4.
  uint8_t bytes[12] = {};
  if (count() == 8) {
    store_be32(bytes, uint32_t(QVSRV_DEFAULT_FETCH_SIZE));
    if (!addRootColumn(server, root, 4, kInt, bytes)) return false;
  }
  // The fetch size must be cleared out before the buffer serves as a zero default again. Upgraded
  // databases so get 0 for columns 9 and 10, unlike new ones, which writeRootRow gives 1 and
  // QVSRV_DEFAULT_LOG_LIMIT.
  memset(bytes, 0, sizeof bytes);
  if (count() == 9 && !addRootColumn(server, root, 4, kInt, bytes)) return false;
  if (count() == 10 && !addRootColumn(server, root, 4, kInt, bytes)) return false;
  if (count() == 11 && !addRootColumn(server, root, 12, kBit, bytes)) return false;
  // The row is read only after the columns were added, so one path serves old and new layouts
  // alike.
  QVTScan scan{};
  QVTRow* row = qvtFirstRow(&scan, root);
  uint32_t length = 0;
  const uint8_t* identity = row ? qvtGetColumnValue(row, 11, &length) : nullptr;
  bool ok = identity && length == sizeof server->databaseIdentity && readDouble(row, 6, &server->creationTime) &&
            readDouble(row, 7, &server->secondTimeStamp) && readInt(row, 8, &server->maxFetchSize) &&
            readInt(row, 9, &server->transactionLogging) && readInt(row, 10, &server->transactionLogLimit);
  if (ok) {
    // The identity is copied into the record before the row is changed, because the pointer came
    // from the row and column 11 is overwritten below.
    memcpy(server->databaseIdentity, identity, sizeof server->databaseIdentity);
    static const uint8_t kNullIdentity[12] = {};
    if (memcmp(server->databaseIdentity, kNullIdentity, sizeof kNullIdentity) != 0) {
      // A restored or copied database was given its identity through the
      // root row; the storage system keeps it from now on.
      qvtSetDatabaseId(server->database, server->databaseIdentity);
      // Zeroing the column marks the identity as handed over; otherwise each later start would set
      // it again.
      ok = qvtBeginRowUpdate(row) && qvtSetColumnValue(row, 11, kNullIdentity, sizeof kNullIdentity);
      // An update once tried is ended even if setting the column failed, and the earlier failure
      // is kept in ok.
      ok = qvtEndRowUpdate(row) && ok;
    }
  }
  if (row) qvtReleaseRow(row);
  if (!ok) {
    qvsrvLogLine(server, "Could not read the upgraded root row");
    *endMessage = kSevere;
  }
  return ok;
}

// Step 7.
bool openRootTable(QVServer* server, QVTTransaction* transaction, int32_t id, const char* failure) {
  // A negative id is stopped before the cast, which would make a large unsigned table id of it.
  QVTTableHandle* handle = id >= 0 ? qvtOpenTable(transaction, uint32_t(id), 1) : nullptr;
  if (!handle) {
    qvsrvLogLine(server, "%s", failure);
    return false;
  }
  setLevelThree(handle);
  return true;
}

void setUpCaches(QVExecuteContext* context) { qvpchkInitialize(context); }

// Whether ROOT_COLUMNS describes column position (from 1) of the table.
bool hasColumnRow(QVExecuteContext* context, int32_t tableId, int32_t position) {
  QVTRowSet* rows =
      qvcatRowsByColumnValue(context, qvcatTableId(context, QVBT_ROOT_COLUMNS), kRootColumnTable, tableId);
  bool found = false;
  // The row set holds all columns of the table, so the position is compared row by row until one
  // matches. A table without rows gives false.
  for (bool more = rows && qvtrsFirst(rows); more && !found; more = qvtrsNext(rows))
    found = qvcatIntColumn(qvtrsCurrent(rows), kRootColumnPosition) == position;
  if (rows) qvtrsRelease(rows);
  return found;
}

// Built-in tables that had four columns in databases made before their
// fifth was defined. Such a table gets the fifth (NULL in every row) as its
// built-in definition gives it, and its ROOT_COLUMNS row, without which the
// catalogue would still show four; a table grown by an older server without
// that row gets the row alone. False after a line in the log: the start
// stops and its transaction, with whatever it changed, rolls back.
constexpr QVBaseTableSlot kFiveColumnTables[] = {QVBT_USERS, QVBT_TRIGGER_OBJECT_USAGE};

bool addFifthColumns(QVServer* server, QVExecuteContext* context) {
  // The number serves in two ways: as the index of the fifth column counted from 0, and as the
  // column count of a table that still lacks it. ROOT_COLUMNS counts from 1, hence kFifth + 1,
  // which is 5, below.
  constexpr uint32_t kFifth = 4;
  for (QVBaseTableSlot slot : kFiveColumnTables) {
    const int32_t id = qvcatTableId(context, slot);
    const QVCatalogueTable* definition = qvcatTableDefinition(server->baseTableHandler, id);
    QVTTableHandle* handle = id >= 0 ? qvcatOpenTableForUpdate(context, id) : nullptr;
    // A table that is missing is reported where its rows are looked for.
    if (!definition || definition->columnCount <= int(kFifth) || !handle) continue;
    const QVCatalogueColumn& column = definition->columns[kFifth];
    const uint32_t type = uint32_t(column.type);
    // Only a table with exactly four columns grows. One that has the fifth already skips this and
    // may still need its ROOT_COLUMNS row.
    if (qvtLayoutColumnCount(handle->layout) == kFifth) {
      uint32_t varying = 0, storage = 0;
      qvsrvColumnStorageKind(server, type, column.width, &varying, &storage);
      if (qvtAddColumn(handle, column.width, varying, storage, type, nullptr, 0) < 0) {
        qvsrvLogLine(server, "Could not add the fifth column of %s", definition->name);
        return false;
      }
    }
    // After a successful addition the count is 5 and the search decides. A second start finds the
    // row and changes nothing, so the step can run every time.
    if (qvtLayoutColumnCount(handle->layout) <= kFifth || hasColumnRow(context, id, int32_t(kFifth) + 1)) continue;
    QVTTableHandle* rootColumns = qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_ROOT_COLUMNS));
    if (!rootColumns || !insertColumnRow(rootColumns, id, int32_t(kFifth) + 1, column.name, type, column.width)) {
      qvsrvLogLine(server, "Could not describe the fifth column of %s", definition->name);
      return false;
    }
  }
  return true;
}

// Steps 9 and 10 of an existing database.
bool findBuiltInRows(QVServer* server, QVExecuteContext* context) {
  // Finds the keys that writeBuiltInRows would have set for a new database. The lookups depend on
  // one another: the catalog key leads to the information schema, and that schema's key to the
  // character set.
  const int32_t catalogs = qvcatTableId(context, QVBT_CATALOGS);
  const int32_t schemata = qvcatTableId(context, QVBT_SCHEMATA);
  server->defaultCatalogKey = keyOf(qvcatRowByName(context, catalogs, server->catalogName, 0), server,
                                    "No default catalog name found in CATALOGS");
  // USERS is one of the tables that can grow here, so this comes before qvsrvFindSystemUsers reads
  // it.
  if (!addFifthColumns(server, context)) return false;
  qvsrvFindSystemUsers(server, context);
  server->definitionSchemaKey = keyOf(qvcatRowByKeyAndName(context, schemata, QVCAT_NONE, "DEFINITION_SCHEMA"),
                                      server, "DEFINITION_SCHEMA not found");
  server->informationSchemaKey =
      keyOf(qvcatRowByKeyAndName(context, schemata, server->defaultCatalogKey, "INFORMATION_SCHEMA"), server,
            "INFORMATION_SCHEMA not found");
  // The three keys are tested together, after all the lookups, so the log names each row that is
  // missing and not just the first.
  if (server->defaultCatalogKey == QVCAT_NONE || server->definitionSchemaKey == QVCAT_NONE ||
      server->informationSchemaKey == QVCAT_NONE)
    return false;
  // The context was made before these keys were known; loading the character tables comes after
  // they are in place.
  context->catalogKey = server->defaultCatalogKey;
  context->definitionSchemaKey = server->definitionSchemaKey;
  if (!loadCharacterTables(context)) return false;
  qvsrvNoteHostListTables(context);
  setUpCaches(context);
  server->characterSetKey =
      keyOf(qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_CHARACTER_SETS), server->informationSchemaKey,
                                 "SQL_TEXT"),
            server, "Problems with the CHARACTER_SETS table");
  // The collation is taken by key 0, not by name, so COLLATIONS must hold a row with that key.
  server->collationKey = keyOf(qvcatRowByKey(context, qvcatTableId(context, QVBT_COLLATIONS), 0), server,
                               "Problems with the COLLATIONS table");
  context->characterSetKey = server->characterSetKey;
  return server->characterSetKey != QVCAT_NONE && server->collationKey != QVCAT_NONE;
}

// Steps 2 to 10 in the transaction; the caller commits or abandons.
bool verifyIn(QVServer* server, QVTTransaction* transaction, bool isNew, const char** endMessage) {
  QVTTableHandle* root = qvtOpenTable(transaction, 0, 1);
  if (!root) {
    qvsrvLogLine(server, "Could not access ROOT_ROOT");
    *endMessage = kSevere;
    return false;
  }
  // The order is fixed: the root row gives the ids, the upgrade completes it, and only then are
  // the two other root tables opened by those ids.
  RootIds ids;
  if (!readRootRow(server, root, &ids, endMessage) || !upgradeRootRow(server, root, endMessage) ||
      !openRootTable(server, transaction, ids.tables, "Could not access ROOT_TABLES") ||
      !openRootTable(server, transaction, ids.columns, "Could not access ROOT_COLUMNS"))
    return false;
  // A handler from before is freed and replaced by one bound to this transaction. This has to
  // precede qvsrvStartupContext, which copies the handler into the context.
  qvcatFreeBaseTableHandler(server->baseTableHandler);
  server->baseTableHandler = qvcatNewBaseTableHandler(transaction);
  if (!server->baseTableHandler) return false;
  QVExecuteContext* context = qvsrvStartupContext(server, transaction);
  bool ok;
  if (isNew) {
    ok = writeBuiltInRows(server, context);
    if (!ok) qvsrvLogLine(server, "Could not write the built-in catalogue rows");
    // writeBuiltInRows sets the keys only in the record, and the context copied them earlier, so
    // they are copied again before the character tables load.
    context->catalogKey = server->defaultCatalogKey;
    context->characterSetKey = server->characterSetKey;
    context->definitionSchemaKey = server->definitionSchemaKey;
    ok = ok && loadCharacterTables(context);
    if (ok) setUpCaches(context);
  } else {
    ok = findBuiltInRows(server, context);
  }
  qvecDestroyContext(context);
  return ok;
}

}  // namespace

// Starts at 1 and is cleared by readRootRow for a database of major version 1 or less, or without
// a readable version. Nothing here sets it back to 1.
int32_t qvsrvCompatibility = 1;

// Takes the number after the last blank, or the start of the text if it has none: "Server 3.12"
// gives 3 and "7.1" gives 7. Null or a text without a digit there gives -1.
int32_t qvsrvVersionMajor(const char* text) {
  const char* blank = text ? strrchr(text, ' ') : nullptr;
  const char* number = blank ? blank + 1 : text;
  if (!number || !isdigit(static_cast<unsigned char>(*number))) return -1;
  long major = 0;
  // The bound stops the number before it can overflow: at most 99999 is multiplied once more, so
  // the result stays below 1000000. Further digits are cut off, and 1234567 gives 123456.
  for (; isdigit(static_cast<unsigned char>(*number)) && major < 100000; number++) major = major * 10 + (*number - '0');
  return int32_t(major);
}

void qvsrvSetHostListNoter(QVHostListNoter noter) { gHostListNoter = noter; }

void qvsrvNoteHostListTables(QVExecuteContext* context) {
  if (gHostListNoter) gHostListNoter(context);
}

// Returns 1 with the database open and everything committed, or 0 with the database released. It
// does not remove a new file itself; that is left to qvsrvAbandonNewDatabase or the next
// bootstrap.
int qvsrvVerifyDatabase(QVServer* server) {
  // This must be read first, since the transaction pointer is cleared further down.
  const bool isNew = server->bootstrapTransaction != nullptr;
  if (!server->database && !openExisting(server)) return 0;
  qvtSetCompareFunction(server->database, qvsrvCompareValues);
  QVTTransaction* transaction =
      isNew ? server->bootstrapTransaction
            : qvtBeginTransaction(server->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  const char* endMessage = nullptr;
  // If no transaction could be begun, ok is false and there is nothing to roll back.
  bool ok = transaction && verifyIn(server, transaction, isNew, &endMessage);
  // Step 11: the new database's whole content, or an existing one's
  // upgrades, become durable together.
  server->bootstrapTransaction = nullptr;
  // The record has already let go of the transaction, which ends here in either branch.
  // qvsrvPlaceNewDatabase takes a pointer still set there as a sign that verification has not
  // finished.
  if (ok) {
    // A commit the storage refused (a full disk) answers its error number:
    // nothing may take the database's name then.
    const uint32_t failure = qvtCommitTransaction(transaction);
    ok = failure == 0;
    if (!ok)
      qvsrvLogLine(server, "Could not commit the verification of the database: error %u, %s", unsigned(failure),
                   qvtErrorText(failure));
  } else if (transaction) {
    qvtRollbackTransaction(transaction);
  }
  if (ok) return 1;
  // The general message follows the specific line logged where the fault was found, and is null
  // for failures that are not damage to the root tables.
  if (endMessage) qvsrvLogLine(server, "%s", endMessage);
  qvsrvReleaseDatabase(server);
  return 0;
}

// For a caller that gives up after qvsrvBootstrapDatabase has succeeded: the same clean-up as for
// a failure inside it.
void qvsrvAbandonNewDatabase(QVServer* server) { failBootstrap(server); }

int qvsrvPlaceNewDatabase(QVServer* server) {
  // An open database without a pending transaction is what a successful qvsrvVerifyDatabase leaves
  // behind; anything else is given up.
  if (!server->database || server->bootstrapTransaction) {
    failBootstrap(server);
    return 0;
  }
  // Every transaction on "<path>.new" has committed: the file is whole.
  // Only now does it take the database's name, and the folder entry is
  // synced, so a crash before the rename leaves only "<path>.new", which
  // the next bootstrap removes. The catalogue map and the keys stay: the
  // file is the same.
  qvtReleaseDatabase(server->database);
  server->database = nullptr;
  const std::string made = newPath(server);
  std::string folder = server->path;
  const size_t slash = folder.rfind('/');
  // The folder of /d/shop.db is /d and that of shop.db is the current folder. A slash at position
  // 0 is a case of its own, because cutting /shop.db there would leave an empty name.
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  // The folder is synced only after the rename has succeeded, so that the new name itself is
  // durable.
  if (rename(made.c_str(), server->path) != 0 || !ksfSyncDirectory(folder.c_str())) {
    qvsrvLogLine(server, "Could not move the new database to %s", server->path);
    failBootstrap(server);
    return 0;
  }
  server->bootstrapping = 0;
  // The file now has its final name, so a failure to reopen it releases the database but removes
  // nothing.
  if (!openAtPath(server)) {
    qvsrvReleaseDatabase(server);
    return 0;
  }
  // This is a new database object, and the compare function set on the earlier one does not carry
  // over.
  qvtSetCompareFunction(server->database, qvsrvCompareValues);
  return 1;
}

// Fills the three user keys in the record. A missing row leaves QVCAT_NONE and causes one line in
// the log, but it does not stop the start: the answer is 1 in any case.
int qvsrvFindSystemUsers(QVServer* server, QVExecuteContext* context) {
  const int32_t users = qvcatTableId(context, QVBT_USERS);
  server->systemUserKey = keyOf(qvcatRowByName(context, users, "_SYSTEM", 0), server, nullptr);
  server->publicUserKey = keyOf(qvcatRowByName(context, users, "_PUBLIC", 0), server, nullptr);
  server->informationSchemaUserKey = keyOf(qvcatRowByName(context, users, "INFORMATION_SCHEMA", 0), server, nullptr);
  if (server->systemUserKey == QVCAT_NONE || server->publicUserKey == QVCAT_NONE ||
      server->informationSchemaUserKey == QVCAT_NONE)
    qvsrvLogLine(server, "Problems with the USERS table");
  return 1;
}
