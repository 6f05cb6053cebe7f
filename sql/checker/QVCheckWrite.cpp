/*
 * Checks the WRITE statements and builds their nodes from file names, user keys and options. Each
 * check first reports a session that is not the system user's, but does not stop for it. File
 * names are copied as text in their order and, where a limit applies, counted; users become keys
 * read from the USERS table; options are paired with a checked value.
 */
#include "QVCheckWrite.h"

#include <cstring>
#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckDataChange.h"
#include "QVCheckExpression.h"
#include "QVCheckStatement.h"
#include "QVCollations.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVParseDrop.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr uint32_t kUserNameColumn = 1;
constexpr int kMaxAllTexts = 4;
constexpr const char kInformationSchema[] = "INFORMATION_SCHEMA";

// Exports open files at the client's paths.
void requireSystemUser(QVExecuteContext* context) {
  if (!qviswIsSystemUser(context)) qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
}

// A missing text becomes an empty string, so the result has one item for each cell of the list.
IL2Atom* texts(QVExecuteContext* context, IL1Atom* list) {
  IL2Atom* out = il2MakeList(context, il1ListLength(list));
  int i = 0;
  for (IL1Atom* cell = list; cell; cell = il1ListNext(cell), i++) {
    const char* text = il1NodeText(il1ListItem(cell));
    il2SetListItem(out, i, il2MakeStringFromText(context, text ? text : ""));
  }
  return out;
}

// Names of the system's own users and schema owners: "_" then anything
// but "S" (_SYSTEM may be written), and INFORMATION_SCHEMA.
bool reservedName(const char* name) {
  // _PUBLIC and a lone _ are reserved, while a name starting with _S passes and is left to the
  // lookup. The empty name passes as well.
  return (name[0] == '_' && name[1] != 'S') || std::strcmp(name, kInformationSchema) == 0;
}

// Stricter than reservedName: _SYSTEM is left out too, and INFORMATION_SCHEMA is compared as a
// prefix, so INFORMATION_SCHEMA_X is skipped by default but can be written by name.
bool writtenByDefault(const char* name) {
  return name[0] != '_' && std::strncmp(name, kInformationSchema, sizeof kInformationSchema - 1) != 0;
}

// Every user that WRITE USER without names writes, in scan order; none
// when no user qualifies.
IL2Atom* allUsers(QVExecuteContext* context, QVTTableHandle* users) {
  // Keys are gathered first because the list needs its size when it is made.
  std::vector<int32_t> keys;
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, users); row; row = qvtNextRow(&scan)) {
    uint32_t length = 0;
    const char* name = qvcatTextColumn(row, kUserNameColumn, &length);
    // The text comes with a length, so it is copied into a string to get the closing NUL that
    // writtenByDefault relies on. This has to happen before the row is released.
    if (name && writtenByDefault(std::string(name, length).c_str())) keys.push_back(qvcatIntColumn(row, 0));
    qvtReleaseRow(row);
  }
  if (keys.empty()) return nullptr;
  IL2Atom* list = il2MakeList(context, uint32_t(keys.size()));
  for (size_t i = 0; i < keys.size(); i++) il2SetListItem(list, int(i), keys[i]);
  return list;
}

IL2Atom* namedUsers(QVExecuteContext* context, IL1Atom* names) {
  IL2Atom* list = il2MakeList(context, il1ListLength(names));
  const int32_t users = qvcatTableId(context, QVBT_USERS);
  int i = 0;
  for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++) {
    const char* name = il1NodeText(il1ListItem(cell));
    if (!name) name = "";
    // A reserved name leaves its position unset, while an unknown one gets QVCAT_NONE; i advances
    // in both cases, so later keys stay in line with their names.
    if (reservedName(name)) {
      qvsesSemanticError(context, QVERR_RESERVED_USER_NAME, name);
      continue;
    }
    QVTRow* row = qvcatRowByName(context, users, name, 0);
    if (!row) qvsesSemanticError(context, QVERR_UNKNOWN_USER, name);
    il2SetListItem(list, i, row ? qvcatIntColumn(row, 0) : QVCAT_NONE);
    if (row) qvtReleaseRow(row);
  }
  return list;
}

// The type an option's value must have, by its name: 0 none.
int optionType(const char* name) {
  for (const char* text : {"RSEP", "CSEP", "DIR", "TYPE", "METADATA", "FOLDER"})
    if (qvcolmCompareNames(name, text) == 0) return QVTypeCharacter;
  for (const char* flag : {"CONTENT", "ASCII"})
    if (qvcolmCompareNames(name, flag) == 0) return QVTypeBoolean;
  return 0;
}

IL2Atom* checkOption(QVExecuteContext* context, IL1Atom* option) {
  const char* name = il1NodeText(il1Child(option, 1));
  if (!name) name = "";
  const int wanted = optionType(name);
  IL2Atom* value = nullptr;
  // For a name optionType does not list, the value is neither checked nor kept: the node gets the
  // name and a null value.
  if (wanted) {
    value = qviswCheckValueExpression(context, il1Child(option, 2));
    const int code = il2TypeCode(qviswExpressionType(context, value));
    if (wanted == QVTypeCharacter && !qvtypeIsCharacter(code))
      qvsesSemanticError(context, QVERR_VALUE_NOT_TYPE, "CHARACTER");
    else if (wanted == QVTypeBoolean && code != QVTypeBoolean)
      qvsesSemanticError(context, QVERR_VALUE_NOT_TYPE, "BOOLEAN");
  }
  return il2Make2(context, IL2KindImportOption, il2MakeStringFromText(context, name), value);
}

}  // namespace

IL2Atom* qviswCheckWriteTable(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  requireSystemUser(context);
  // Counted after the user check, so only errors from the query itself make the result null; a
  // wrong user is reported but does not end the check.
  const int32_t errors = context->errorCount + context->exceptionCount;
  IL2Atom* query = qviswCheckQueryExpression(context, il1Child(statement, 1));
  if (!query || context->errorCount + context->exceptionCount != errors) return nullptr;
  IL2Atom* files = texts(context, il1Child(statement, 4));
  const int32_t format = il1SlotValue(statement, 3);
  const int count = il2ListCount(files);
  // Only this format has a limit: one to three names, so none or four is reported. Other formats
  // take any number here.
  if (format == QVWRITE_QUERNVALE && (count < 1 || count > 3))
    qvsesSemanticError(context, QVERR_INPUT_FILE_COUNT, nullptr);
  return il2Make4(context, compiledKind, query, 0, format, files);
}

IL2Atom* qviswCheckWriteUser(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  requireSystemUser(context);
  QVTTableHandle* users = qvcatOpenTableForRead(context, qvcatTableId(context, QVBT_USERS));
  // The table must open even when names are given, though only allUsers scans it; namedUsers finds
  // its rows by table id.
  if (!users) return nullptr;
  IL1Atom* names = il1Child(statement, 1);
  // keys is null when no names were given and no user qualifies; the node is built all the same.
  IL2Atom* keys = names ? namedUsers(context, names) : allUsers(context, users);
  IL2Atom* files = texts(context, il1Child(statement, 3));
  const int32_t format = il1SlotValue(statement, 2);
  const int count = il2ListCount(files);
  if (format == QVWRITE_QUERNVALE && (count < 1 || count > 2))
    qvsesSemanticError(context, QVERR_INPUT_FILE_COUNT, nullptr);
  return il2Make3(context, compiledKind, keys, format, files);
}

IL2Atom* qviswCheckWriteAll(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  requireSystemUser(context);
  IL2Atom* files = texts(context, il1Child(statement, 1));
  // Only too many names are refused; none at all passes.
  if (il2ListCount(files) > kMaxAllTexts) qvsesSemanticError(context, QVERR_INPUT_FILE_COUNT, nullptr);
  return il2Make1(context, compiledKind, files);
}

IL2Atom* qviswCheckWriteAllOptions(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  requireSystemUser(context);
  IL1Atom* parsed = il1Child(statement, 1);
  IL2Atom* options = il2MakeList(context, il1ListLength(parsed));
  int i = 0;
  // Options keep their written order, and a repeated one gets a node each time.
  for (IL1Atom* cell = parsed; cell; cell = il1ListNext(cell), i++)
    il2SetListItem(options, i, checkOption(context, il1ListItem(cell)));
  return il2Make1(context, compiledKind, options);
}
