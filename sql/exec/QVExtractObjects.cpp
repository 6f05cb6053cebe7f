/*
 * Writes schemas, views, collations, translations, domains, routines and triggers out as text
 * dictionaries of "KEY = value" entries, read from the catalogue tables. An extractor takes the
 * object's key from slot 1 of the statement, appends its entries to the context's output between
 * qvexecExtractBegin and qvexecExtractFinish, and returns what the latter answers. A refused
 * statement returns 0 before the output is begun. Catalogue rows are counted references: whoever
 * obtains one, singly or in a vector, releases it once its text has been appended. Separators are
 * part of the literals, so the order of the appends is the output format.
 */
#include "QVExtractObjects.h"

#include <algorithm>
#include <utility>

#include "IL2Atom.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckNames.h"
#include "QVCheckStatement.h"
#include "QVDataTypeDescriptors.h"
#include "QVExecContext.h"
#include "QVExtractWriters.h"
#include "QVGenerateSQL.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

// The value of a key column that refers to nothing. rowOf answers null for it, and optional
// entries are left out.
constexpr int32_t kNone = QVCAT_NONE;
// The name column of most tables read here. Users keep theirs in column 1 and routines in column
// 4, as column 3 of a routine holds the specific name.
constexpr uint32_t kName = 3;

// Catalogue columns read here, by table.
enum : uint32_t {
  // Column numbers must match the layout of the catalogue tables. Column 0 has no enumerator; the
  // code reads it directly as the row's own key.
  kSchemaOwner = 1, kSchemaCatalog = 2,
  // Shared by the kinds of object that live in a schema, which lets helpers such as
  // appendObjectHead serve several tables.
  kObjectCatalog = 1, kObjectSchema = 2,
  kTableClass = 4,
  kColumnPosition = 1, kColumnTable = 2, kColumnDomain = 4, kColumnDefault = 8,
  kViewTable = 1, kViewCheckOption = 3, kViewUpdatable = 4, kViewDefinition = 5,
  kCollationCharacterSet = 4, kCollationPad = 5, kCollationType = 6, kCollationExternal = 7,
  kCollationTranslation = 8, kCollationBase = 9,
  kTranslationSource = 4, kTranslationTarget = 5, kTranslationType = 6, kTranslationExternal = 7,
  kTranslationBase = 8,
  kDomainDefault = 8,
  kDomainConstraintKey = 3, kDomainConstraintDomain = 4, kDomainConstraintDeferrable = 5,
  kDomainConstraintInitially = 6,
  kCheckConstraint = 1, kCheckClause = 3,
  kRoutineSpecific = 3, kRoutineName = 4, kRoutineBody = 6, kRoutineKind = 8, kRoutineResult = 9,
  kParameterRoutine = 1, kParameterMode = 2, kParameterDescriptor = 4, kParameterPosition = 5,
  kTriggerEvent = 4, kTriggerTable = 5, kTriggerCondition = 7, kTriggerStatements = 8, kTriggerLevel = 9,
  // Columns 11 to 14 hold the four REFERENCING aliases and are reached as kTriggerOldTable + i, so
  // they have to stay adjacent and in that order.
  kTriggerActionTime = 10, kTriggerOldTable = 11, kTriggerAllColumns = 15,
  kUpdateColumnTrigger = 1, kUpdateColumnColumn = 3,
};

// A pointer and length that own nothing. Finish with a Text before releasing the row it was read
// from. set() treats null and empty alike; test bytes directly where an empty value must still
// count.
struct Text {
  const char* bytes = nullptr;
  uint32_t length = 0;
  bool set() const { return bytes && length > 0; }
  char first() const { return set() ? bytes[0] : '\0'; }
};

Text column(QVTRow* row, uint32_t c) {
  Text t;
  t.bytes = qvcatTextColumn(row, c, &t.length);
  return t;
}

// The row of a key in the table of a catalogue slot, or null when the key is kNone. The caller
// releases the result.
QVTRow* rowOf(QVExecuteContext* context, int32_t slot, int32_t key) {
  return key == kNone ? nullptr : qvcatRowByKey(context, qvcatTableId(context, slot), key);
}

// Accepts null, so callers can pass on the result of a lookup that found nothing.
void release(QVTRow* row) {
  if (row) qvtReleaseRow(row);
}

// The key slot 1 of the statement carries; INT_MAX refuses the statement.
bool objectKey(QVExecuteContext* context, IL2Atom* statement, int32_t* key) {
  *key = il2SlotInt(statement, 1);
  // Callers return 0 at once on false, with the exception already set and no output begun.
  if (*key != kNone) return true;
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "EXTRACT of an object that was not found");
  return false;
}

// The key brings the opening quote and end the closing one, as in PAD = " and "; around the text.
// Only the text between them is escaped; key and end are written as they are.
void appendTextEntry(QVExecuteContext* context, const char* key, const Text& text, const char* end) {
  qvgsqlAppendString(context, key);
  qvexecAppendEscaped(context, text.bytes, text.length);
  qvgsqlAppendString(context, end);
}

// "KEY = (" quoted names ... "); " of the rows, nothing for none.
void appendNameList(QVExecuteContext* context, const char* key, const std::vector<QVTRow*>& rows) {
  if (rows.empty()) return;
  // The key brings the opening parenthesis. Two tables A and B give TABLES = ("A","B"); with a
  // trailing space, so the next entry can follow directly.
  qvgsqlAppendString(context, key);
  for (size_t i = 0; i < rows.size(); i++) {
    if (i > 0) qvgsqlPutChar(context, ',');
    qvexecAppendQuotedColumn(context, rows[i], kName);
  }
  qvgsqlAppendString(context, "); ");
}

// A routine's parameter rows in position order.
std::vector<QVTRow*> parameterRows(QVExecuteContext* context, int32_t routineKey) {
  // The rows stay referenced for the caller, who hands them to qvexecReleaseRows.
  std::vector<QVTRow*> rows = qvexecRowsWith(context, QVBT_PSM_PARAMETERS, kParameterRoutine, routineKey);
  // Parameter order is part of a routine's signature, so it is taken from the position column and
  // not from the order in which the row set delivers the rows.
  std::stable_sort(rows.begin(), rows.end(), [](QVTRow* a, QVTRow* b) {
    return qvcatIntColumn(a, kParameterPosition) < qvcatIntColumn(b, kParameterPosition);
  });
  return rows;
}

// "NAME(TYPE, TYPE)" of a routine, quoted.
void addRoutine(QVExecuteContext* context, QVTRow* routine) {
  const Text name = column(routine, kRoutineName);
  // One pair of quotes encloses the whole signature, which is why the name is appended escaped but
  // without quotes of its own.
  qvgsqlPutChar(context, '"');
  qvexecAppendEscaped(context, name.bytes, name.length);
  qvgsqlPutChar(context, '(');
  // Column 0 is the routine's key, under which its parameter rows are filed.
  std::vector<QVTRow*> parameters = parameterRows(context, qvcatIntColumn(routine, 0));
  for (size_t i = 0; i < parameters.size(); i++) {
    if (i > 0) qvgsqlAppendString(context, ", ");
    qvexecAppendDataTypeSQL(context, qvcatIntColumn(parameters[i], kParameterDescriptor));
  }
  qvexecReleaseRows(parameters);
  qvgsqlAppendString(context, ")\"");
}

// Writes the routines of one kind. The key goes out only with the first match, so no match leaves
// no trace. For kinds P, F, P and kind 'P' the output is the key, the first routine, a comma, the
// third routine and the closing "); ".
void appendRoutineList(QVExecuteContext* context, const char* key, const std::vector<QVTRow*>& routines, char kind) {
  bool first = true;
  for (QVTRow* routine : routines) {
    if (column(routine, kRoutineKind).first() != kind) continue;
    qvgsqlAppendString(context, first ? key : ",");
    first = false;
    addRoutine(context, routine);
  }
  if (!first) qvgsqlAppendString(context, "); ");
}

}  // namespace

// Appends a column's type as entries that start with "; ", to follow an entry the caller has left
// open. A column without a domain is described by its own descriptor and collation; one with a
// domain just names the domain. ownerSchema matters only in the first case, domainSchema only in
// the second.
void qvexecAppendColumnType(QVExecuteContext* context, QVTRow* columnRow, int32_t tableKey, int32_t ownerSchema,
                      bool domainSchema) {
  const int32_t domain = qvcatIntColumn(columnRow, kColumnDomain);
  if (domain == kNone) {
    // A column's descriptor is found by the table's key together with the column's key.
    QVTRow* descriptor = qvcatRowByTwoIntKeys(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), tableKey,
                                              qvcatIntColumn(columnRow, 0), 0);
    qvexecAppendDataTypeEntries(context, descriptor);
    if (descriptor) qvexecAppendCollation(context, descriptor, ownerSchema);
    release(descriptor);
    return;
  }
  QVTRow* domainRow = rowOf(context, QVBT_DOMAINS, domain);
  qvgsqlAppendString(context, "; DATATYPE = ");
  qvexecAppendQuotedColumn(context, domainRow, kName);
  if (domainSchema) {
    qvgsqlAppendString(context, "; DOMAIN_SCHEMA = ");
    qvexecAppendQuotedName(context, QVBT_SCHEMATA, qvcatIntColumn(domainRow, kObjectSchema));
  }
  release(domainRow);
}

// Collects the rows of a table whose column c holds the value, in the order of the row set. The
// result is empty when nothing matches or no set is returned. The caller must release the rows
// with qvexecReleaseRows.
std::vector<QVTRow*> qvexecRowsWith(QVExecuteContext* context, int32_t slot, uint32_t c, int32_t value) {
  std::vector<QVTRow*> rows;
  if (qvcatTableId(context, slot) == 0) return rows;  // a catalogue made before the table existed
  QVTRowSet* set = qvcatRowsByColumnValue(context, qvcatTableId(context, slot), c, value);
  for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) {
    // The vector needs a reference of its own, because the set is released below while the caller
    // goes on reading the rows.
    qvtRetainRow(qvtrsCurrent(set));
    rows.push_back(qvtrsCurrent(set));
  }
  if (set) qvtrsRelease(set);
  return rows;
}

// Appends a value bare if it consists only of ASCII letters, digits and underscores, and quoted
// otherwise. BEFORE stays bare, while PAD SPACE is quoted because of its blank. Null or empty text
// also takes the quoted path, so the entry never lacks a value through the bare one.
void qvexecAppendWord(QVExecuteContext* context, const char* text, uint32_t length) {
  bool plain = text && length > 0;
  for (uint32_t i = 0; plain && i < length; i++) {
    const char c = text[i];
    // Explicit ranges keep the test independent of the locale, and bytes outside ASCII lead to
    // quoting.
    plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (plain) qvgsqlAppend(context, text, length);
  else qvexecAppendQuoted(context, text, length);
}

// A table's column rows in position order, which the lookup by table key does not itself
// establish. The caller releases them.
std::vector<QVTRow*> qvexecColumnRows(QVExecuteContext* context, int32_t tableKey) {
  std::vector<QVTRow*> rows = qvexecRowsWith(context, QVBT_COLUMNS, kColumnTable, tableKey);
  std::stable_sort(rows.begin(), rows.end(), [](QVTRow* a, QVTRow* b) {
    return qvcatIntColumn(a, kColumnPosition) < qvcatIntColumn(b, kColumnPosition);
  });
  return rows;
}

// Clears the vector as well, so no released pointer stays behind and a second call does nothing.
void qvexecReleaseRows(std::vector<QVTRow*>& rows) {
  for (QVTRow* row : rows) release(row);
  rows.clear();
}

// Writes the owner and the schema's full name first, then one name list per kind of object. A kind
// the schema has none of leaves out its key too.
int qvexecExtractSchema(QVExecuteContext* context, IL2Atom* statement) {
  int32_t key;
  if (!objectKey(context, statement, &key)) return 0;
  QVTRow* schema = rowOf(context, QVBT_SCHEMATA, key);
  QVTRow* owner = rowOf(context, QVBT_USERS, qvcatIntColumn(schema, kSchemaOwner));
  qvexecExtractBegin(context);
  qvgsqlAppendString(context, "{OWNER = ");
  // Column 1 is the user's name; kName does not apply to the users table.
  qvexecAppendQuotedColumn(context, owner, 1);
  qvgsqlAppendString(context, "; ");
  qvexecAppendCatalogAndSchema(context, qvcatIntColumn(schema, kSchemaCatalog), key);
  qvgsqlAppendString(context, "; ");
  release(owner);
  release(schema);
  // These three tables keep schema key and name in the same columns, so one loop serves them. The
  // order of the pairs is the order in the output.
  for (auto [slot, list] : {std::pair{QVBT_COLLATIONS, "COLLATIONS = ("}, std::pair{QVBT_TRANSLATIONS, "TRANSLATIONS = ("},
                            std::pair{QVBT_DOMAINS, "DOMAINS = ("}}) {
    std::vector<QVTRow*> rows = qvexecRowsWith(context, slot, kObjectSchema, key);
    appendNameList(context, list, rows);
    qvexecReleaseRows(rows);
  }
  // Base tables and views share one catalogue table, so it is read once and split by the first
  // letter of the class; rows of another class are passed over.
  std::vector<QVTRow*> tables = qvexecRowsWith(context, QVBT_TABLES, kObjectSchema, key);
  for (char kind : {'B', 'V'}) {
    // Borrows its pointers from tables and must not be released itself; the release of tables
    // after the loop covers them.
    std::vector<QVTRow*> ofKind;
    for (QVTRow* row : tables)
      if (column(row, kTableClass).first() == kind) ofKind.push_back(row);
    appendNameList(context, kind == 'B' ? "TABLES = (" : "VIEWS = (", ofKind);
  }
  qvexecReleaseRows(tables);
  std::vector<QVTRow*> triggers = qvexecRowsWith(context, QVBT_TRIGGERS, kObjectSchema, key);
  appendNameList(context, "TRIGGERS = (", triggers);
  qvexecReleaseRows(triggers);
  // The table id is 0 in a catalogue made before routines existed; both lists are then skipped.
  if (qvcatTableId(context, QVBT_PSM_ROUTINES) != 0) {
    // Routines are listed by signature and not by plain name, hence appendRoutineList in place of
    // appendNameList.
    std::vector<QVTRow*> routines = qvexecRowsWith(context, QVBT_PSM_ROUTINES, kObjectSchema, key);
    appendRoutineList(context, " PROCEDURES = (", routines, 'P');
    appendRoutineList(context, " FUNCTIONS = (", routines, 'F');
    qvexecReleaseRows(routines);
  }
  qvgsqlPutChar(context, '}');
  return qvexecExtractFinish(context);
}

int qvexecExtractViewInfo(QVExecuteContext* context, IL2Atom* statement) {
  int32_t key;
  if (!objectKey(context, statement, &key)) return 0;
  QVTRow* table = rowOf(context, QVBT_TABLES, key);
  // Used twice: as the schema against which column collations are written, and for the view's own
  // full name below.
  const int32_t schema = qvcatIntColumn(table, kObjectSchema);
  qvexecExtractBegin(context);
  qvgsqlAppendString(context, "{COLUMNS = (");
  std::vector<QVTRow*> columns = qvexecColumnRows(context, key);
  for (size_t i = 0; i < columns.size(); i++) {
    if (i > 0) qvgsqlAppendString(context, ", ");
    qvgsqlAppendString(context, "{ NAME = ");
    qvexecAppendQuotedColumn(context, columns[i], kName);
    // Continues the open NAME entry, as the type entries bring their own leading "; ". With false,
    // a domain is named without its schema.
    qvexecAppendColumnType(context, columns[i], key, schema, false);
    qvgsqlAppendString(context, "; }");
  }
  qvexecReleaseRows(columns);
  qvgsqlAppendString(context, "); ");
  // A view has a row in the tables table and a second one here, which refers to the first by key
  // and holds the definition and options.
  QVTRow* view = qvcatRowByColumnValue(context, qvcatTableId(context, QVBT_VIEWS), kViewTable, key);
  appendTextEntry(context, "VIEW_DEF = \"", column(view, kViewDefinition), "\"; ");
  // Both values point at data of the view row, which is therefore released only after they are
  // written.
  const Text updatable = column(view, kViewUpdatable), check = column(view, kViewCheckOption);
  qvgsqlAppendString(context, "IS_UPDATABLE = ");
  qvexecAppendWord(context, updatable.bytes, updatable.length);
  qvgsqlAppendString(context, "; CHECK_OPTION = ");
  qvexecAppendWord(context, check.bytes, check.length);
  qvgsqlAppendString(context, "; ");
  release(view);
  qvexecAppendCatalogAndSchema(context, qvcatIntColumn(table, kObjectCatalog), schema);
  qvgsqlAppendString(context, "; VIEW = ");
  qvexecAppendQuotedColumn(context, table, kName);
  qvgsqlAppendString(context, "; }");
  release(table);
  return qvexecExtractFinish(context);
}

namespace {

// Writes nothing at all, not even the key, when the object refers to no other one.
void appendOptionalQualified(QVExecuteContext* context, const char* key, int32_t slot, int32_t objectKey) {
  if (objectKey == kNone) return;
  qvgsqlAppendString(context, key);
  qvexecAppendQualifiedName(context, slot, objectKey);
  qvgsqlAppendString(context, "; ");
}

// "{" catalog-and-schema, "; <nameKey>" and the object's quoted name.
void appendObjectHead(QVExecuteContext* context, QVTRow* row, const char* nameKey) {
  // Leaves the dictionary open and without a trailing separator: the next entry has to begin with
  // "; " and the caller writes the closing brace.
  qvgsqlPutChar(context, '{');
  qvexecAppendCatalogAndSchema(context, qvcatIntColumn(row, kObjectCatalog), qvcatIntColumn(row, kObjectSchema));
  qvgsqlAppendString(context, nameKey);
  qvexecAppendQuotedColumn(context, row, kName);
}

// key, the column as a word, "; ".
void appendWordEntry(QVExecuteContext* context, const char* key, QVTRow* row, uint32_t c) {
  const Text text = column(row, c);
  qvgsqlAppendString(context, key);
  qvexecAppendWord(context, text.bytes, text.length);
  qvgsqlAppendString(context, "; ");
}

// Writes one collation as a complete dictionary. The row remains the caller's to release.
// Character set, external name, base collation and translation appear only where the row has them.
void appendCollation(QVExecuteContext* context, QVTRow* row) {
  appendObjectHead(context, row, "; COLLATION = ");
  appendTextEntry(context, "; PAD = \"", column(row, kCollationPad), "\"; ");
  appendWordEntry(context, "TYPE = ", row, kCollationType);
  const int32_t set = qvcatIntColumn(row, kCollationCharacterSet);
  if (set != kNone) {
    QVTRow* setRow = rowOf(context, QVBT_CHARACTER_SETS, set);
    appendTextEntry(context, "CHAR_SET_NAME = \"", column(setRow, kName), "\"; ");
    // The character set is written as two entries, name and schema, so its schema row is fetched
    // too. The other references go out as one qualified name each.
    QVTRow* schema = rowOf(context, QVBT_SCHEMATA, qvcatIntColumn(setRow, kObjectSchema));
    appendTextEntry(context, "CHAR_SET_SCHEMA = \"", column(schema, kName), "\"; ");
    release(schema);
    release(setRow);
  }
  const Text external = column(row, kCollationExternal);
  if (external.set()) appendTextEntry(context, "EXT_NAME = \"", external, "\"; ");
  appendOptionalQualified(context, "COLLATION_ARG = ", QVBT_COLLATIONS, qvcatIntColumn(row, kCollationBase));
  appendOptionalQualified(context, "TRANSLATION = ", QVBT_TRANSLATIONS, qvcatIntColumn(row, kCollationTranslation));
  qvgsqlPutChar(context, '}');
}

void appendTranslation(QVExecuteContext* context, QVTRow* row) {
  appendObjectHead(context, row, "; TRANSLATION = ");
  // The leading "; " closes the name that appendObjectHead left open; in a collation the PAD entry
  // does this.
  appendWordEntry(context, "; TYPE = ", row, kTranslationType);
  const Text external = column(row, kTranslationExternal);
  if (external.set()) appendTextEntry(context, "EXT_NAME = \"", external, "\"; ");
  appendOptionalQualified(context, "SOURCE = ", QVBT_CHARACTER_SETS, qvcatIntColumn(row, kTranslationSource));
  appendOptionalQualified(context, "TARGET = ", QVBT_CHARACTER_SETS, qvcatIntColumn(row, kTranslationTarget));
  appendOptionalQualified(context, "TRANSLATION_ARG = ", QVBT_TRANSLATIONS, qvcatIntColumn(row, kTranslationBase));
  qvgsqlPutChar(context, '}');
}

// One object, or with INT_MAX every one the user (or PUBLIC) may use; one
// dictionary bare, several in parentheses, none nothing.
int extractUsable(QVExecuteContext* context, IL2Atom* statement, int32_t slot, const char* kind,
                  void (*write)(QVExecuteContext*, QVTRow*)) {
  // Here kNone is a request for all usable objects, so objectKey, which would refuse it, is not
  // used.
  const int32_t key = il2SlotInt(statement, 1);
  std::vector<QVTRow*> rows;
  if (key != kNone) {
    // A key without a row leaves the list empty; the extract then finishes with nothing written
    // between begin and finish.
    if (QVTRow* row = rowOf(context, slot, key)) rows.push_back(row);
  } else if (QVTTableHandle* table = qvcatOpenTableForRead(context, qvcatTableId(context, slot))) {
    const int32_t user = qviswSessionUserKey(context);
    QVTScan scan{};
    for (QVTRow* row = qvtFirstRow(&scan, table); row; row = qvtNextRow(&scan)) {
      // The scan hands over a reference with each row. A usable row keeps it until
      // qvexecReleaseRows below, any other gives it back at once; doing neither would leak the
      // row.
      if (qvexecHasUsagePrivilege(context, user, qvcatIntColumn(row, 0), kind)) rows.push_back(row);
      else qvtReleaseRow(row);
    }
  }
  qvexecExtractBegin(context);
  if (rows.size() > 1) qvgsqlPutChar(context, '(');
  for (size_t i = 0; i < rows.size(); i++) {
    if (i > 0) qvgsqlAppendString(context, ", ");
    // The writer appends one dictionary with its braces; separators and outer parentheses are
    // added here.
    write(context, rows[i]);
  }
  if (rows.size() > 1) qvgsqlPutChar(context, ')');
  qvexecReleaseRows(rows);
  return qvexecExtractFinish(context);
}

}  // namespace

int qvexecExtractCollation(QVExecuteContext* context, IL2Atom* statement) {
  // The kind string is what the privilege test is asked about when all collations are extracted.
  return extractUsable(context, statement, QVBT_COLLATIONS, "COLLATION", appendCollation);
}

int qvexecExtractTranslation(QVExecuteContext* context, IL2Atom* statement) {
  return extractUsable(context, statement, QVBT_TRANSLATIONS, "TRANSLATION", appendTranslation);
}

int qvexecExtractDomainInfo(QVExecuteContext* context, IL2Atom* statement) {
  int32_t key;
  if (!objectKey(context, statement, &key)) return 0;
  QVTRow* domain = rowOf(context, QVBT_DOMAINS, key);
  qvexecExtractBegin(context);
  appendObjectHead(context, domain, "; DOMAIN = ");
  // A domain's type descriptor is found by the domain's own key.
  QVTRow* descriptor = qvcatDataTypeDescriptorOf(context, key);
  qvexecAppendDataTypeEntries(context, descriptor);
  release(descriptor);
  const Text defaultText = column(domain, kDomainDefault);
  // Tests the pointer and not set(): a default stored as empty text is still written, and only a
  // null one is left out. No semicolon ends the entry, because whatever follows, the constraints
  // or the closing "; }", starts with one.
  if (defaultText.bytes) appendTextEntry(context, "; DEFAULT = \"", defaultText, "\" ");
  release(domain);
  std::vector<QVTRow*> constraints = qvexecRowsWith(context, QVBT_DOMAIN_CONSTRAINTS, kDomainConstraintDomain, key);
  if (!constraints.empty()) {
    qvgsqlAppendString(context, "; CONSTRAINTS = (");
    for (size_t i = 0; i < constraints.size(); i++) {
      if (i > 0) qvgsqlAppendString(context, ", ");
      // The row read here only links domain and constraint. This key leads to the constraint's
      // name entries and to its check clause.
      const int32_t constraint = qvcatIntColumn(constraints[i], kDomainConstraintKey);
      const Text deferrable = column(constraints[i], kDomainConstraintDeferrable);
      const Text initially = column(constraints[i], kDomainConstraintInitially);
      qvgsqlPutChar(context, '{');
      // An absent or empty flag is passed as "N", so the callee gets a string in either case.
      qvexecAppendConstraintEntries(context, constraint, "", deferrable.set() ? deferrable.bytes : "N",
                                    initially.set() ? initially.bytes : "N");
      // The condition text is kept in the table of check constraints, under the constraint's key.
      QVTRow* check =
          qvcatRowByColumnValue(context, qvcatTableId(context, QVBT_CHECK_CONSTRAINTS), kCheckConstraint, constraint);
      appendTextEntry(context, "COND = \"", column(check, kCheckClause), "\";");
      release(check);
      qvgsqlPutChar(context, '}');
    }
    qvgsqlPutChar(context, ')');
  }
  qvexecReleaseRows(constraints);
  qvgsqlAppendString(context, "; }");
  return qvexecExtractFinish(context);
}

namespace {

// Shared body of the function and procedure extractors. The flag comes from the calling executor,
// not from the kind stored in the row, and decides whether the result type is written.
int extractRoutine(QVExecuteContext* context, IL2Atom* statement, bool function) {
  int32_t key;
  if (!objectKey(context, statement, &key)) return 0;
  QVTRow* routine = rowOf(context, QVBT_PSM_ROUTINES, key);
  // A key in the statement does not prove that the row exists, so a missing routine is refused
  // here, while no output has been begun.
  if (!routine) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "EXTRACT of a routine that was not found");
    return 0;
  }
  qvexecExtractBegin(context);
  qvgsqlPutChar(context, '{');
  qvexecAppendCatalogAndSchema(context, qvcatIntColumn(routine, kObjectCatalog),
                               qvcatIntColumn(routine, kObjectSchema));
  qvgsqlAppendString(context, "; SPECIFIC_NAME = ");
  qvexecAppendQuotedColumn(context, routine, kRoutineSpecific);
  // The end string also opens the parameter list; the key of the BODY entry below closes it. With
  // no parameters the two meet as PARAMETERS = ().
  appendTextEntry(context, "; ROUTINE_NAME = \"", column(routine, kRoutineName), "\"; PARAMETERS = (");
  std::vector<QVTRow*> parameters = parameterRows(context, key);
  for (size_t i = 0; i < parameters.size(); i++) {
    if (i > 0) qvgsqlAppendString(context, ", ");
    qvgsqlAppendString(context, "{ NAME = ");
    qvexecAppendQuotedColumn(context, parameters[i], kName);
    const Text mode = column(parameters[i], kParameterMode);
    qvgsqlAppendString(context, "; MODE = ");
    qvexecAppendWord(context, mode.bytes, mode.length);
    // A parameter stores the key of its type descriptor, so the row is fetched by that key and not
    // by the parameter's.
    QVTRow* descriptor = qvcatDataTypeDescriptorRow(context, qvcatIntColumn(parameters[i], kParameterDescriptor), 0);
    qvexecAppendDataTypeEntries(context, descriptor);
    release(descriptor);
    qvgsqlAppendString(context, "; }");
  }
  qvexecReleaseRows(parameters);
  appendTextEntry(context, "); BODY = \"", column(routine, kRoutineBody), "\"");
  if (function) {
    // The result type follows the body as entries of the routine's own dictionary, outside the
    // parameter list.
    QVTRow* result = qvcatDataTypeDescriptorRow(context, qvcatIntColumn(routine, kRoutineResult), 0);
    qvexecAppendDataTypeEntries(context, result);
    release(result);
  }
  release(routine);
  qvgsqlAppendString(context, "; }");
  return qvexecExtractFinish(context);
}

}  // namespace

int qvexecExtractFunction(QVExecuteContext* context, IL2Atom* statement) {
  return extractRoutine(context, statement, true);
}

int qvexecExtractProcedure(QVExecuteContext* context, IL2Atom* statement) {
  return extractRoutine(context, statement, false);
}

// Writes a trigger's identity, firing rule, table, aliases, condition and statements. The trigger
// row is held to the end, because the texts are read from it throughout.
int qvexecExtractTriggerInfo(QVExecuteContext* context, IL2Atom* statement) {
  int32_t key;
  if (!objectKey(context, statement, &key)) return 0;
  QVTRow* trigger = rowOf(context, QVBT_TRIGGERS, key);
  qvexecExtractBegin(context);
  qvgsqlAppendString(context, "{PRIVS = (); ");
  qvexecAppendCatalogAndSchema(context, qvcatIntColumn(trigger, kObjectCatalog),
                               qvcatIntColumn(trigger, kObjectSchema));
  qvgsqlAppendString(context, "; TRIGGER = ");
  qvexecAppendQuotedColumn(context, trigger, kName);
  const Text time = column(trigger, kTriggerActionTime), event = column(trigger, kTriggerEvent);
  qvgsqlAppendString(context, "; ACTION_TIME = ");
  qvexecAppendWord(context, time.bytes, time.length);
  qvgsqlAppendString(context, "; EVENT = ");
  qvexecAppendWord(context, event.bytes, event.length);
  // Only an update trigger limited to certain columns gets a COLUMNS list. An insert or delete
  // trigger, or an update trigger whose all-columns flag is not N, skips the lookup.
  if (event.first() == 'U' && column(trigger, kTriggerAllColumns).first() == 'N') {
    std::vector<QVTRow*> columns = qvexecRowsWith(context, QVBT_TRIGGERED_UPDATE_COLUMNS, kUpdateColumnTrigger, key);
    qvgsqlAppendString(context, "; COLUMNS = (");
    for (size_t i = 0; i < columns.size(); i++) {
      if (i > 0) qvgsqlAppendString(context, ", ");
      // The row holds just the column's key; the name is looked up in the columns table.
      qvexecAppendQuotedName(context, QVBT_COLUMNS, qvcatIntColumn(columns[i], kUpdateColumnColumn));
    }
    qvgsqlPutChar(context, ')');
    qvexecReleaseRows(columns);
  }
  qvgsqlAppendString(context, "; TABLE = ");
  qvexecAppendQuotedName(context, QVBT_TABLES, qvcatIntColumn(trigger, kTriggerTable));
  qvgsqlAppendString(context, "; REFERENCING = { ");
  // The order must follow columns 11 to 14 of the trigger row: i = 0 reads column 11 for
  // OLD_TABLE, i = 3 reads column 14 for NEW_ROW.
  const char* const aliases[] = {"OLD_TABLE = \"", "NEW_TABLE = \"", "OLD_ROW = \"", "NEW_ROW = \""};
  for (uint32_t i = 0; i < 4; i++) {
    const Text alias = column(trigger, kTriggerOldTable + i);
    // Absent aliases are dropped one by one, while the REFERENCING braces are written even when
    // none is set.
    if (alias.set()) appendTextEntry(context, aliases[i], alias, "\"; ");
  }
  const Text level = column(trigger, kTriggerLevel);
  qvgsqlAppendString(context, "}; LEVEL = ");
  qvexecAppendWord(context, level.bytes, level.length);
  qvgsqlAppendString(context, "; ");
  const Text condition = column(trigger, kTriggerCondition);
  // The condition is optional; the STATEMENTS entry is written in any case, and its end string
  // closes the dictionary.
  if (condition.set()) appendTextEntry(context, "CONDITION = \"", condition, "\"; ");
  appendTextEntry(context, "STATEMENTS = \"", column(trigger, kTriggerStatements), "\"; }");
  release(trigger);
  return qvexecExtractFinish(context);
}
