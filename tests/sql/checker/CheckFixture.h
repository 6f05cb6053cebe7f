// The catalogue of CatalogueTest with what the expression and statement
// checks look up (a catalog, the users BOB and _SYSTEM and PUBLIC, BOB's
// current schema S1 with SQL_TEXT, two collations and a base table T, a
// schema OTHER with a domain D), the session and connection seams set to
// small fakes, and column references resolved against three typed tables
// (the query checks that resolve them for real are built later).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CatalogueFixture.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVCheckNames.h"
#include "QVCheckOperators.h"
#include "QVCheckStatement.h"
#include "QVDataTypes.h"
#include "QVGenerateSQL.h"
#include "QVParseCreate.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseTableDefinitions.h"
#include "QVParseSupport.h"
#include "QVPrivilegeCache.h"
#include "QVTokenParser.h"

namespace qvchecktest {

// Builds a small catalogue, puts fakes behind the checker's service seams and gives tests one-call
// ways to parse a text and check it. The fakes are free functions, so they read globals that the
// constructor fills from the current fixture; two fixtures must not be alive at once. A text goes
// through parsed(), then the checker, and what is reported lands in tuples_, from which numbers()
// picks the error numbers. Column names are answered from columns_, which makeColumns() fills, not
// from the catalogue's table T.
struct Calls {
  int current = 0;
  int begin = 0;
};

inline Calls gCalls;
// Set anew by the constructor for each test, so a test may switch gUserKey to gSystemKey to act as
// the system user without undoing it.
inline int32_t gUserKey = 0x7FFFFFFF;
inline int32_t gSystemKey = 0x7FFFFFFF;
inline int32_t gPublicKey = 0x7FFFFFFF;
inline QVTTransaction* gTransaction = nullptr;
inline std::map<std::string, IL2Atom*>* gColumns = nullptr;

// The numbers of the tuples, without the statement texts (485).
inline std::vector<int> numbers(const std::vector<std::string>& tuples) {
  std::vector<int> out;
  for (const std::string& t : tuples) {
    // Skips the opening parenthesis and lets atoi stop at the comma: "(116, SE, ...)" gives 116.
    // Order and repeats are kept.
    const int n = atoi(t.c_str() + 1);
    if (n != QVERR_POSITION_TEXT) out.push_back(n);
  }
  return out;
}

inline QVTTransaction* current(void*) {
  gCalls.current++;
  return gTransaction;
}
// Starts nothing and hands out the same transaction as current(), so only the counts in gCalls
// tell which of the two was called.
inline QVTTransaction* begin(void*, void*) {
  gCalls.begin++;
  return gTransaction;
}
inline int32_t systemKey(void*) { return gSystemKey; }
inline int32_t userKey(void*) { return gUserKey; }
inline int32_t publicKey(void*) { return gPublicKey; }

// "t.c" or "c" (the first table that has it).
inline IL2Atom* columnReference(QVExecuteContext*, IL1Atom* reference) {
  const IL1Atom* qualifier = il1Child(reference, 1);
  const char* table = il1Kind(qualifier) == QVNODE_QUALIFIED_NAME ? il1NodeText(il1Child(qualifier, 3))
                                                                   : il1NodeText(qualifier);
  const std::string name = il1NodeText(il1Child(reference, 2));
  // The keys carry a table prefix, so a bare "C" misses here and is found as "T1.C" on the next
  // line. A qualified name that misses goes the same way: T2 has only A, so "T2.B" gives T1's B.
  auto it = gColumns->find(table ? std::string(table) + "." + name : name);
  if (it == gColumns->end()) it = gColumns->find("T1." + name);
  return it == gColumns->end() ? nullptr : it->second;
}

class CheckTest : public qvcattest::CatalogueTest {
 protected:
  // Rows are made in the order of their references: row() returns the key that later rows store,
  // so a user must exist before its schema, and C0 before the character set that names it in
  // column 6.
  CheckTest() {
    catalog_ = row(QVBT_CATALOGS, {{1, "SALES"}});
    bob_ = row(QVBT_USERS, {{1, "BOB"}});
    gSystemKey = row(QVBT_USERS, {{1, "_SYSTEM"}});
    gPublicKey = row(QVBT_USERS, {{1, "_PUBLIC"}});
    gUserKey = bob_;
    schema_ = row(QVBT_SCHEMATA, {{1, bob_}, {2, catalog_}, {3, "S1"}});
    other_ = row(QVBT_SCHEMATA, {{1, gSystemKey}, {2, catalog_}, {3, "OTHER"}});
    const int32_t c0 = row(QVBT_COLLATIONS, {{1, catalog_}, {2, schema_}, {3, "C0"}});
    characterSet_ = row(QVBT_CHARACTER_SETS, {{1, catalog_}, {2, schema_}, {3, "SQL_TEXT"}, {6, c0}});
    c1_ = row(QVBT_COLLATIONS, {{1, catalog_}, {2, schema_}, {3, "C1"}});
    c2_ = row(QVBT_COLLATIONS, {{1, catalog_}, {2, schema_}, {3, "C2"}});
    for (int32_t collation : {c1_, c2_}) usage(gPublicKey, collation, "COLLATION");
    table_ = row(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "T"}, {4, "B"}});
    const int32_t descriptor = row(QVBT_DATA_TYPE_DESCRIPTOR, {{4, 2}, {9, 31}, {10, 2}, {11, 0}});
    // The domain lies in OTHER, which _SYSTEM owns, while the current user BOB owns S1.
    domain_ = row(QVBT_DOMAINS, {{1, catalog_}, {2, other_}, {3, "D"}, {6, descriptor}});

    context_.catalogKey = catalog_;
    context_.schemaKey = schema_;
    context_.characterSetKey = characterSet_;
    context_.il1Zone = il1AllocZone(0);
    services_.qvecCurrentStatementText = qviswCurrentStatementText;
    qvsesSetServices(&services_);
    gCalls = {};
    gTransaction = transaction_;
    // Static, because the setters are given addresses that must outlive the constructor.
    static const QVCheckServices kCheck = {current, begin, systemKey, nullptr};
    static const QVPrivilegeServices kPrivileges = {userKey, publicKey, nullptr, nullptr};
    qviswSetServices(&kCheck);
    qvpchkSetServices(&kPrivileges);
    context_.server = &context_;
    context_.connection = &context_;
    makeColumns();
    gColumns = &columns_;
    static const QVQueryChecks kQueries = {columnReference, nullptr};
    qviswSetQueryChecks(&kQueries);
  }
  // Takes the fakes out first, before the state they lead to goes away; gColumns would otherwise
  // point into a dead map.
  ~CheckTest() override {
    qviswSetQueryChecks(nullptr);
    qviswSetServices(nullptr);
    qvpchkSetServices(nullptr);
    gColumns = nullptr;
    qvaRelease(context_.referencedObjects);
    qvaRelease(context_.seenObjects);
    qvgsqlFree(&context_);
    qvtpRelease(context_.tokenParser);
  }

  void usage(int32_t grantee, int32_t object, const char* kind) {
    row(QVBT_USAGE_PRIVILEGES, {{2, grantee}, {3, catalog_}, {5, object}, {6, kind}, {7, "NO"}});
  }

  IL2Atom* type(int code, int32_t p2 = 0, int32_t p3 = 0, int32_t p4 = 0, int32_t p5 = 0) {
    return qviswMakeType(&context_, code, p2, p3, p4, p5);
  }
  IL2Atom* textType(int code, int32_t length) {
    // Starts from the checker's own text type and then overrides code and coercibility: implicit
    // is what SQL gives a column, where a literal would be coercible.
    IL2Atom* t = qviswTextType(&context_, length);
    il2SetSlot(t, IL2TypeSlotCode, code);
    il2SetSlot(t, IL2TypeSlotCoercibility, IL2CoercibilityImplicit);
    return t;
  }

  // Three tables of typed columns; T1 holds most of them.
  void makeColumns() {
    // Expected values elsewhere derive from these: C's length 10 is the length of TRIM and
    // SUBSTRING results, TS's 6 is the precision after AT TIME ZONE, and HM passes as a zone
    // displacement where DD, days only, is refused.
    const std::pair<const char*, IL2Atom*> t1[] = {
        {"A", qviswNumericType(&context_, QVTypeInteger, 31, 0)},
        {"B", qviswNumericType(&context_, QVTypeInteger, 31, 0)},
        {"X", qviswNumericType(&context_, QVTypeInteger, 31, 0)},
        {"Y", qviswNumericType(&context_, QVTypeInteger, 31, 0)},
        {"S", qviswNumericType(&context_, QVTypeSmallint, 15, 0)},
        {"TI", qviswNumericType(&context_, QVTypeTinyint, 7, 0)},
        {"N", qviswNumericType(&context_, QVTypeNumeric, 10, 2)},
        {"N30", qviswNumericType(&context_, QVTypeNumeric, 30, 10)},
        {"N20", qviswNumericType(&context_, QVTypeNumeric, 20, 10)},
        {"C", textType(QVTypeCharacter, 10)},
        {"C2", textType(QVTypeCharacter, 20)},
        {"V", textType(QVTypeVarchar, 2000000000)},
        {"V2", textType(QVTypeVarchar, 2000000000)},
        {"D", type(QVTypeDate)},
        {"D2", type(QVTypeDate)},
        {"FLAG", type(QVTypeBoolean)},
        {"TS", type(QVTypeTimestamp, 6)},
        {"TZ", type(QVTypeTimestampTZ, 6)},
        {"TM", type(QVTypeTime, 0)},
        {"HM", type(QVTypeDayTimeInterval, 2, QVFieldHour, QVFieldMinute, 0)},
        {"DD", type(QVTypeDayTimeInterval, 2, QVFieldDay, QVFieldDay, 0)},
        {"BL", type(QVTypeBlob)},
        {"BL2", type(QVTypeBlob)},
    };
    addTable("T1", t1, std::size(t1));
    // T2.A and T3.A are separate column atoms that share this one type atom.
    const std::pair<const char*, IL2Atom*> other[] = {{"A", qviswNumericType(&context_, QVTypeInteger, 31, 0)}};
    addTable("T2", other, 1);
    addTable("T3", other, 1);
  }
  void addTable(const char* name, const std::pair<const char*, IL2Atom*>* columns, size_t n) {
    IL2Atom* table = il2MakeN(&context_, IL2KindTableDescr, 6);
    for (size_t i = 0; i < n; i++) {
      // Positions count from 1. The name argument stays null, since the name is kept only in the
      // map key, such as "T1.A".
      IL2Atom* column = il2MakeColumnDescr(&context_, IL2KindTableColumnDescr, columns[i].second, QVCAT_NONE,
                                           int32_t(i + 1), nullptr, table, nullptr);
      columns_[std::string(name) + "." + columns[i].first] = column;
    }
  }

  // The text read as a value expression (condition: as a search
  // condition), without syntax errors.
  // Read as in a select list, where set functions stand; what the parser
  // reports is left for the caller to look at.
  IL1Atom* parse(const std::string& text, bool condition) {
    qvtpTokenize(&context_, text.c_str(), text.size());
    // Holds for this one parse only; left set, it would carry over into the next text parsed with
    // the same context.
    context_.marker = QVMARK_SELECT_LIST;
    IL1Atom* node = condition ? qvparseSearchCondition(&context_) : qvparseValueExpression(&context_);
    context_.marker = 0;
    return node;
  }
  IL1Atom* parseStatement(const std::string& text) {
    clear();
    qvtpTokenize(&context_, text.c_str(), text.size());
    IL1Atom* list = qvparseStatements(&context_);
    EXPECT_EQ(context_.errorCount + context_.exceptionCount, 0) << text;
    return il1ListItem(list);
  }
  void clear() {
    tuples_.clear();
    context_.errorCount = context_.exceptionCount = 0;
    qvaRelease(context_.seenObjects);
    // Without the null, the next clear() or the destructor would release the same array again.
    context_.seenObjects = nullptr;
    qvaRelease(context_.referencedObjects);
    context_.referencedObjects = nullptr;
  }
  // The check of the text; parseTuples gets what the parser reported.
  IL2Atom* value(const std::string& text) {
    IL1Atom* node = parsed(text, false);
    return qviswCheckValueExpression(&context_, node);
  }
  IL2Atom* condition(const std::string& text) {
    IL1Atom* node = parsed(text, true);
    return qviswCheckSearchCondition(&context_, node);
  }
  IL1Atom* parsed(const std::string& text, bool asCondition) {
    clear();
    IL1Atom* node = parse(text, asCondition);
    // Must be copied before the second clear(), which empties tuples_ and zeroes the error counts
    // so that the checker starts fresh.
    parseTuples_ = tuples_;
    clear();
    return node;
  }
  std::vector<std::string> parseTuples_;

  int32_t catalog_ = 0, bob_ = 0, schema_ = 0, other_ = 0, characterSet_ = 0, c1_ = 0, c2_ = 0, table_ = 0,
          domain_ = 0;
  std::map<std::string, IL2Atom*> columns_;
};

}  // namespace qvchecktest
