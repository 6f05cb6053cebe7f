/*
 * Turns the parsed node of a storage, user, export, drop or extract statement back into SQL text.
 * Each template reads its node's numbered slots, with gsChild for nodes and gsSlot for plain
 * numbers, and appends to the context in the order the clauses stand in the statement. kTemplates
 * pairs node kinds with templates; where several kinds share one, head or a test of the kind picks
 * the words that differ. A failure is kept in the context as sqlTextFailure, which the list loops
 * check before each item, so templates return nothing.
 */
#include "QVGenerateStorageStatements.h"

#include <iterator>

#include "IL1Atom.h"
#include "QVGenerateInternal.h"
#include "QVParseCreate.h"
#include "QVParseDrop.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseStorageStatements.h"

using namespace qvgsql;

namespace {

// SET PASSWD, read by the SET production.
enum : int {
  // The first number keys setPassword's row in kTemplates; the second is the node kind setPassword
  // demands of its value.
  kSetPassword = 210,
  kCharacterLiteral = 8,
};

// The words a statement's text begins with, for the kinds whose templates
// several kinds share.
void head(QVExecuteContext* context, const IL1Atom* node) {
  // Each entry ends in a space because the name follows at once. A kind whose template calls head
  // needs a row here as well as in kTemplates: with no match the loop ends silently, no failure is
  // set, and the text would begin with the object's name.
  static constexpr struct {
    int kind;
    const char* words;
  } kHeads[] = {
      {QVNODE_DROP_DEVICE, "DROP DEVICE "},
      {QVNODE_DROP_PARTITION, "DROP PARTITION "},
      {QVNODE_DROP_DISK_ZONE, "DROP DISK ZONE "},
      {QVNODE_DROP_USER, "DROP USER "},
      {QVNODE_DROP_GROUP, "DROP GROUP "},
      {QVNODE_DROP_ASSERTION, "DROP ASSERTION "},
      {QVNODE_DROP_CHARACTER_SET, "DROP CHARACTER SET "},
      {QVNODE_DROP_COLLATION, "DROP COLLATION "},
      {QVNODE_DROP_INDEX, "DROP INDEX "},
      {QVNODE_DROP_TRANSLATION, "DROP TRANSLATION "},
      {QVNODE_DROP_TRIGGER, "DROP TRIGGER "},
      {QVNODE_DROP_SCHEMA, "DROP SCHEMA "},
      {QVNODE_DROP_DOMAIN, "DROP DOMAIN "},
      {QVNODE_DROP_TABLE, "DROP TABLE "},
      {QVNODE_DROP_VIEW, "DROP VIEW "},
      {QVNODE_EXTRACT_VIEW, "EXTRACT VIEW "},
      {QVNODE_EXTRACT_DOMAIN, "EXTRACT DOMAIN "},
      {QVNODE_EXTRACT_TRIGGER, "EXTRACT TRIGGER "},
      {QVNODE_EXTRACT_COLLATION, "EXTRACT COLLATION "},
      {QVNODE_EXTRACT_TRANSLATION, "EXTRACT TRANSLATION "},
  };
  const int kind = il1Kind(node);
  for (const auto& entry : kHeads) {
    if (entry.kind == kind) {
      qvgsqlAppendString(context, entry.words);
      return;
    }
  }
}

// For names of a single part: devices, partitions, zones, users, groups and columns. Tables,
// indexes and the other catalogue objects go through qname instead.
void name(QVExecuteContext* context, const IL1Atom* node, int slot) {
  qvgsqlAppendQuotedName(context, gsChild(context, node, slot));
}

void qname(QVExecuteContext* context, const IL1Atom* node, int slot) {
  qvgsqlAppendQualifiedName(context, gsChild(context, node, slot));
}

// The leading words are written whether or not the slot is filled, so this suits operands the
// statement must have; optionalValue is the form for the rest. The words bring their own spaces on
// both sides.
void value(QVExecuteContext* context, const char* before, const IL1Atom* node, int slot) {
  qvgsqlAppendString(context, before);
  qvgsqlExpression(context, gsChild(context, node, slot));
}

// A value that may be absent: written with its leading words only when present.
void optionalValue(QVExecuteContext* context, const char* before, const IL1Atom* node, int slot) {
  if (gsChild(context, node, slot)) value(context, before, node, slot);
}

// One of the two words is written in every case, so the text never depends on a default behaviour
// when it is read again.
void behaviorByFlag(QVExecuteContext* context, int32_t flag) {
  if (flag != 0) {
    word(context, " CASCADE");
  } else {
    word(context, " RESTRICT");
  }
}

// The two tests stand alone with no else: a code that matches neither adds nothing and sets no
// failure.
void behaviorByCode(QVExecuteContext* context, int32_t code) {
  if (code == QVDROP_RESTRICT) word(context, " RESTRICT");
  if (code == QVDROP_CASCADE) word(context, " CASCADE");
}

// The quoted names of a list, separated by ", ".
void nameList(QVExecuteContext* context, const IL1Atom* list) {
  // A null list writes nothing. The failure test stops the walk as soon as an append has failed,
  // so a long list is not carried on for a text that is already lost.
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    qvgsqlAppendQuotedName(context, gsListItem(context, cell));
    // Looking ahead for a next cell keeps separators between items only: three names get two
    // commas, one name gets none.
    if (gsListNext(context, cell)) word(context, ", ");
  }
}

// " TO 'format'" for any format but the server's own.
void writeFormat(QVExecuteContext* context, int32_t code) {
  // The server's own format returns before the lookup, so its statement simply has no TO clause.
  if (code == QVWRITE_QUERNVALE) return;
  const char* format = qvparseWriteFormatName(code);
  // Tested before " TO " is appended, so an unknown code leaves no half-written clause. Unlike an
  // unknown drop behaviour, it fails the whole text.
  if (!format) {
    qvgsqlFail(context, "an export names a format of no known code");
    return;
  }
  word(context, " TO ");
  qvgsqlAppendQuotedText(context, format);
}

// ---- Devices, partitions and disk zones

void addDevice(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ADD DEVICE ");
  name(context, node, 1);
  value(context, " PATH ", node, 2);
  optionalValue(context, " SIZE ", node, 3);
}

void alterDevice(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER DEVICE ");
  name(context, node, 1);
  value(context, " SET SIZE ", node, 2);
}

// DROP DEVICE, PARTITION and DISK ZONE.
void dropStorageObject(QVExecuteContext* context, const IL1Atom* node) {
  head(context, node);
  name(context, node, 1);
  // Slot 2 holds a behaviour code here, while dropUserOrGroup and dropWithBehavior read a flag
  // from the same slot. The two helpers are not interchangeable: the flag form would add RESTRICT
  // or CASCADE to a drop that named neither.
  behaviorByCode(context, gsSlot(context, node, 2));
}

void createPartition(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE PARTITION ");
  name(context, node, 1);
  word(context, " ON DEVICE ");
  name(context, node, 2);
  value(context, " BASE ", node, 3);
  value(context, " SIZE ", node, 4);
}

// With no device slot, BASE and SIZE sit in slots 2 and 3, one lower than in createPartition. Each
// is tested by itself, so either may appear without the other.
void alterPartition(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER PARTITION ");
  name(context, node, 1);
  optionalValue(context, " BASE ", node, 2);
  optionalValue(context, " SIZE ", node, 3);
}

void createDiskZone(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CREATE DISK ZONE ");
  name(context, node, 1);
  // A zone created without partitions has a null list, and the whole WITH clause is left out with
  // it.
  if (const IL1Atom* partitions = gsChild(context, node, 2)) {
    word(context, " WITH PARTITION ");
    nameList(context, partitions);
  }
}

void alterDiskZone(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER DISK ZONE ");
  name(context, node, 1);
  // Two kinds share this template and differ in the verb and in the ending: slot 3 is read as a
  // behaviour only for the drop.
  bool drop = il1Kind(node) == QVNODE_DISK_ZONE_DROP_PARTITION;
  if (drop) {
    word(context, " DROP PARTITION ");
  } else {
    word(context, " ADD PARTITION ");
  }
  nameList(context, gsChild(context, node, 2));
  if (drop) behaviorByCode(context, gsSlot(context, node, 3));
}

// DEFAULT for an empty zone slot.
void zone(QVExecuteContext* context, const IL1Atom* node) {
  // Both callers, for tables and for indexes, keep the zone name in slot 2, and a new caller must
  // do the same. DEFAULT is written bare, since in quotes it would read as a zone of that name.
  word(context, " SET DISK ZONE ");
  if (gsChild(context, node, 2)) {
    name(context, node, 2);
  } else {
    word(context, "DEFAULT");
  }
}

void setIndexDiskZone(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER INDEX ");
  qname(context, node, 1);
  zone(context, node);
}

// ---- Users, groups and passwords

void dropUserOrGroup(QVExecuteContext* context, const IL1Atom* node) {
  head(context, node);
  name(context, node, 1);
  behaviorByFlag(context, gsSlot(context, node, 2));
}

// The password is the String node of the character literal in slot 1; any
// other value is refused rather than written where a secret belongs.
void setPassword(QVExecuteContext* context, const IL1Atom* node) {
  const IL1Atom* literal = gsChild(context, node, 1);
  // Checked before the first word is appended, so a refused statement adds nothing to the text.
  if (literal && il1Kind(literal) != kCharacterLiteral) {
    qvgsqlFail(context, "a password is not a character literal");
    return;
  }
  word(context, "SET PASSWD ");
  // The literal's own slot 2 carries the characters. They go through qvgsqlAppendSecret rather
  // than qvgsqlAppendQuotedText, which is what lets the context decide whether the password is
  // shown.
  qvgsqlAppendSecret(context, gsText(context, gsChild(context, literal, 2)));
}

// ---- Backups, restores and exports

void writeBackup(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "WRITE BACKUP");
  // Only the exact value 1 turns on this clause, and COMPRESSED below follows the same rule; any
  // other number leaves the words out. The file clause has to come between the two.
  if (gsSlot(context, node, 1) == 1) word(context, " WITH TRANSACTION DATA");
  optionalValue(context, " TO ", node, 2);
  if (gsSlot(context, node, 3) == 1) word(context, " COMPRESSED");
}

void restoreFromBackup(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "RESTORE FROM BACKUP");
  optionalValue(context, " FILE ", node, 1);
}

void writeAll(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "WRITE ALL ");
  qvgsqlAppendOutputList(context, gsChild(context, node, 1));
}

void writeAllOptions(QVExecuteContext* context, const IL1Atom* node) {
  // No space is written after OUTPUT; what follows is left to qvgsqlAppendAssignmentList. writeAll
  // differs in that qvgsqlAppendOutputList supplies the word OUTPUT itself.
  word(context, "WRITE ALL OUTPUT");
  qvgsqlAppendAssignmentList(context, gsChild(context, node, 1));
}

void writeTable(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "WRITE TABLE ");
  qvgsqlQuery(context, gsChild(context, node, 1));
  qvgsqlColumnList(context, gsChild(context, node, 2));
  writeFormat(context, gsSlot(context, node, 3));
  // writeFormat may write nothing, and when it writes it starts with a space but does not end with
  // one. The space before OUTPUT is therefore added here, giving one space in both cases, as in "
  // TO 'X' OUTPUT('f')".
  qvgsqlPutChar(context, ' ');
  qvgsqlAppendOutputList(context, gsChild(context, node, 4));
}

void writeUser(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "WRITE USER ");
  if (const IL1Atom* users = gsChild(context, node, 1)) {
    nameList(context, users);
  } else {
    // A null list stands for all users and is written as a bare star. There is no column list in
    // this statement, so format and files are in slots 2 and 3, not 3 and 4 as in writeTable.
    qvgsqlPutChar(context, '*');
  }
  writeFormat(context, gsSlot(context, node, 2));
  qvgsqlPutChar(context, ' ');
  qvgsqlAppendOutputList(context, gsChild(context, node, 3));
}

// ---- Object removal

void dropNamed(QVExecuteContext* context, const IL1Atom* node) {
  // For kinds whose node gives no behaviour: the text ends after the name. A kind that takes
  // RESTRICT or CASCADE belongs to dropWithBehavior.
  head(context, node);
  qname(context, node, 1);
}

void dropWithBehavior(QVExecuteContext* context, const IL1Atom* node) {
  head(context, node);
  const IL1Atom* object = gsChild(context, node, 1);
  // The object's own kind, not the statement's, picks the writer, because a schema name node has
  // its catalog and schema in slots of its own.
  if (il1Kind(object) == QVNODE_SCHEMA_NAME) {
    qvgsqlAppendSchemaName(context, object);
  } else {
    qvgsqlAppendQualifiedName(context, object);
  }
  behaviorByFlag(context, gsSlot(context, node, 2));
}

void dropBusyAction(QVExecuteContext* context, const IL1Atom* node) { value(context, "DROP BUSY ACTION FOR ", node, 1); }

void dropConnection(QVExecuteContext* context, const IL1Atom* node) { value(context, "DROP CONNECTION ", node, 1); }

// ---- Catalogue extraction

void extractSchema(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "EXTRACT SCHEMA ");
  if (const IL1Atom* schema = gsChild(context, node, 1)) {
    qvgsqlAppendSchemaName(context, schema);
  } else {
    // Written without quotes so that it is read as the SQL keyword and not as a schema with that
    // name.
    word(context, "CURRENT_SCHEMA");
  }
}

void extractTable(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "EXTRACT TABLE ");
  qname(context, node, 1);
  // Any value but 0 counts here, unlike the backup options, which ask for exactly 1.
  if (gsSlot(context, node, 2) != 0) word(context, " WITH SIZE");
}

void extractNamed(QVExecuteContext* context, const IL1Atom* node) {
  head(context, node);
  qname(context, node, 1);
}

void extractNamedOrAll(QVExecuteContext* context, const IL1Atom* node) {
  head(context, node);
  // An empty slot means every object of the kind, written as the bare word ALL. extractNamed has
  // no such form and expects a name.
  if (gsChild(context, node, 1)) {
    qname(context, node, 1);
  } else {
    word(context, "ALL");
  }
}

// The data types after a routine's name; "()" for the list of one empty
// cell that "()" reads as.
void parameterTypes(QVExecuteContext* context, const IL1Atom* list) {
  // A missing list and an empty one differ: null writes no parentheses at all, so a routine given
  // by name alone stays apart from one given with "()".
  if (!list) return;
  qvgsqlPutChar(context, '(');
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    const IL1Atom* type = gsListItem(context, cell);
    // A type given as a qualified name is written as a name; any other node goes to
    // qvgsqlDataType. A null item matches neither branch and adds nothing, which is how one empty
    // cell comes out as "()".
    if (il1Kind(type) == QVNODE_QUALIFIED_NAME) {
      qvgsqlAppendQualifiedName(context, type);
    } else if (type) {
      qvgsqlDataType(context, type);
    }
    if (gsListNext(context, cell)) word(context, ", ");
  }
  qvgsqlPutChar(context, ')');
}

void extractRoutine(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "EXTRACT ");
  // A specific name in slot 3 does two things: it adds the word SPECIFIC and, further down, takes
  // the place of the name in slot 1. Testing the same pointer both times keeps the word and the
  // name in step.
  const IL1Atom* specific = gsChild(context, node, 3);
  if (specific) word(context, "SPECIFIC ");
  if (il1Kind(node) == QVNODE_EXTRACT_FUNCTION) {
    word(context, "FUNCTION ");
  } else {
    word(context, "PROCEDURE ");
  }
  qvgsqlAppendQualifiedName(context, specific ? specific : gsChild(context, node, 1));
  parameterTypes(context, gsChild(context, node, 2));
}

void extractTransactionLogs(QVExecuteContext* context, const IL1Atom* node) {
  value(context, "EXTRACT TRANSACTION LOGS ", node, 1);
}

// A template may serve several rows, but one that calls head also needs the kind's words in
// kHeads. qvgsqlSetDiskZone is the one entry defined outside this namespace, as the header exports
// it.
constexpr QVGsqlTemplate kTemplates[] = {
    {QVNODE_ADD_DEVICE, addDevice},
    {QVNODE_ALTER_DEVICE, alterDevice},
    {QVNODE_DROP_DEVICE, dropStorageObject},
    {QVNODE_CREATE_PARTITION, createPartition},
    {QVNODE_ALTER_PARTITION, alterPartition},
    {QVNODE_DROP_PARTITION, dropStorageObject},
    {QVNODE_CREATE_DISK_ZONE, createDiskZone},
    {QVNODE_DISK_ZONE_ADD_PARTITION, alterDiskZone},
    {QVNODE_DISK_ZONE_DROP_PARTITION, alterDiskZone},
    {QVNODE_DROP_DISK_ZONE, dropStorageObject},
    {QVNODE_SET_TABLE_DISK_ZONE, qvgsqlSetDiskZone},
    {QVNODE_SET_INDEX_DISK_ZONE, setIndexDiskZone},
    {QVNODE_DROP_USER, dropUserOrGroup},
    {QVNODE_DROP_GROUP, dropUserOrGroup},
    {kSetPassword, setPassword},
    {QVNODE_WRITE_BACKUP, writeBackup},
    {QVNODE_RESTORE_FROM_BACKUP, restoreFromBackup},
    {QVNODE_WRITE_ALL, writeAll},
    {QVNODE_WRITE_ALL_OPTIONS, writeAllOptions},
    {QVNODE_WRITE_TABLE, writeTable},
    {QVNODE_WRITE_USER, writeUser},
    {QVNODE_DROP_ASSERTION, dropNamed},
    {QVNODE_DROP_CHARACTER_SET, dropNamed},
    {QVNODE_DROP_COLLATION, dropNamed},
    {QVNODE_DROP_INDEX, dropNamed},
    {QVNODE_DROP_TRANSLATION, dropNamed},
    {QVNODE_DROP_TRIGGER, dropNamed},
    {QVNODE_DROP_SCHEMA, dropWithBehavior},
    {QVNODE_DROP_DOMAIN, dropWithBehavior},
    {QVNODE_DROP_TABLE, dropWithBehavior},
    {QVNODE_DROP_VIEW, dropWithBehavior},
    {QVNODE_DROP_BUSY_ACTION, dropBusyAction},
    {QVNODE_DROP_CONNECTION, dropConnection},
    {QVNODE_EXTRACT_SCHEMA, extractSchema},
    {QVNODE_EXTRACT_TABLE, extractTable},
    {QVNODE_EXTRACT_VIEW, extractNamed},
    {QVNODE_EXTRACT_DOMAIN, extractNamed},
    {QVNODE_EXTRACT_TRIGGER, extractNamed},
    {QVNODE_EXTRACT_COLLATION, extractNamedOrAll},
    {QVNODE_EXTRACT_TRANSLATION, extractNamedOrAll},
    {QVNODE_EXTRACT_FUNCTION, extractRoutine},
    {QVNODE_EXTRACT_PROCEDURE, extractRoutine},
    {QVNODE_EXTRACT_TRANSACTION_LOGS, extractTransactionLogs},
};

}  // namespace

// The table is static, so the pointer stays valid for the whole run and the caller must not free
// it. count is written without a test and must not be null.
const QVGsqlTemplate* qvgsqlStorageTemplates(size_t* count) {
  *count = std::size(kTemplates);
  return kTemplates;
}

// Files a and b give OUTPUT('a', 'b'), and a null list gives OUTPUT(). The closing parenthesis is
// appended even when a failure ends the loop early.
void qvgsqlAppendOutputList(QVExecuteContext* context, const IL1Atom* list) {
  word(context, "OUTPUT(");
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    qvgsqlAppendQuotedText(context, gsText(context, gsListItem(context, cell)));
    if (gsListNext(context, cell)) word(context, ", ");
  }
  qvgsqlPutChar(context, ')');
}

void qvgsqlAppendSchemaName(QVExecuteContext* context, const IL1Atom* node) {
  // The dot is tied to the catalog, so a schema without one never starts with a dot. It stands
  // outside the quotes, between two names that are quoted separately.
  if (const IL1Atom* catalog = gsChild(context, node, 1)) {
    qvgsqlAppendQuotedName(context, catalog);
    qvgsqlPutChar(context, '.');
  }
  qvgsqlAppendQuotedName(context, gsChild(context, node, 2));
}

void qvgsqlSetDiskZone(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "ALTER TABLE ");
  qname(context, node, 1);
  zone(context, node);
  const IL1Atom* parts = gsChild(context, node, 3);
  // Without a list of parts the statement ends after the zone, the same shape setIndexDiskZone
  // writes.
  if (!parts) return;
  word(context, " FOR ");
  for (const IL1Atom* cell = parts; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    // Each item is a node of its own: slot 1 holds the part's code, and slot 2 is read only for a
    // column part, as the column's name.
    const IL1Atom* part = gsListItem(context, cell);
    int32_t code = gsSlot(context, part, 1);
    // An unknown code writes no word; the text then fails to read back
    // rather than move another part.
    qvgsqlAppendString(context, qvparseDiskZonePartName(code));
    if (code == QVZONE_PART_COLUMN) {
      qvgsqlPutChar(context, ' ');
      name(context, part, 2);
    }
    if (gsListNext(context, cell)) word(context, ", ");
  }
}
