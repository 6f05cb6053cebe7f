// Queries run for real: the catalogue and local session of the definition
// tests with the real query checks, tables made by CREATE TABLE, rows
// loaded through the table layer (INSERT is not built yet), and queries run
// through the session (result rows in canonical text) or compiled and
// opened as table interfaces for the tests that look inside.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../exec/DefinitionFixture.h"
#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCheckStatement.h"
#include "KSByteOrder.h"
#include "QVCatalogueAccess.h"
#include "QVCollations.h"
#include "QVDecimal.h"
#include "QVExecContext.h"
#include "QVExecValues.h"
#include "QVParseStatements.h"
#include "QVResolvedTables.h"
#include "QVRowText.h"
#include "QVTRow.h"
#include "QVTTransaction.h"
#include "QVTableInterface.h"
#include "QVTokenParser.h"

namespace qvquerytest {

constexpr uint32_t kStorageColumn = 7;  // TABLES: the storage id

// One value of a loaded row: NULL, an integer, or a text that the column's
// type reads (VARCHAR bytes, NUMERIC digits).
struct V {
  enum Kind { Null, Int, Text } kind;
  int64_t n = 0;
  std::string text;
  V() : kind(Null) {}
  V(int value) : kind(Int), n(value) {}
  V(const char* value) : kind(Text), text(value) {}
};
using Row = std::vector<V>;

// How a loaded value is stored: its type code (2 INT, 7 NUMERIC and 8
// DECIMAL with their scale, 6 DOUBLE PRECISION, 10 VARCHAR).
struct ColumnType {
  int code;
  int scale = 0;
};

// The server's typed comparison of stored values, which the in-core
// indexes of build tables find equal rows with: numbers by value, texts
// under their column's collation. Texts without one (the catalogue's
// names) keep the catalogue fixture's identifier rule.
inline int32_t compareTypedValues(uint32_t type, int32_t collation, const void* a, uint32_t aLength, const void* b,
                                  uint32_t bLength) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  auto sign = [](auto l, auto r) { return l < r ? -1 : l > r ? 1 : 0; };
  switch (type) {
    case QVTypeCharacter:
    case QVTypeVarchar: {
      if (collation < 0) return qvcattest::compareCatalogueValues(type, collation, a, aLength, b, bLength);
      while (type == QVTypeCharacter && aLength > 0 && x[aLength - 1] == 0) aLength--;
      while (type == QVTypeCharacter && bLength > 0 && y[bLength - 1] == 0) bLength--;
      return sign(qvcolmStringCompare(collation, static_cast<const char*>(a), aLength, static_cast<const char*>(b),
                                      bLength),
                  0);
    }
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeDouble:
    case QVTypeNumeric:
    case QVTypeDecimal:
    case QVTypeDate:
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
    case QVTypeDayTimeInterval: {
      uint8_t left[QVDecImageSize] = {}, right[QVDecImageSize] = {};
      memcpy(left, a, std::min<size_t>(aLength, QVDecImageSize));
      memcpy(right, b, std::min<size_t>(bLength, QVDecImageSize));
      QVDecimal l, r;
      qvdecFromBytes(&l, left);
      qvdecFromBytes(&r, right);
      return qvdecCompare(&l, &r);
    }
    case QVTypeLongint:
      if (aLength < 8 || bLength < 8) break;
      return sign(int64_t(load_be64(x)), int64_t(load_be64(y)));
    case QVTypeSmallint:
      if (aLength < 2 || bLength < 2) break;
      return sign(int16_t(load_be16(x)), int16_t(load_be16(y)));
    case QVTypeBoolean:
      if (aLength < 1 || bLength < 1) break;
      return sign(x[0], y[0]);
    default:
      break;
  }
  return qvcattest::compareCatalogueValues(type, collation, a, aLength, b, bLength);
}

class QueryRun : public qvdeftest::DefinitionTest {
 protected:
  QueryRun() {
    qviswSetQueryChecks(nullptr);
    if (database_) qvtSetCompareFunction(database_, compareTypedValues);
    // The checker's cache of resolved tables is keyed by the database's
    // address, which a test's new database may take over from the last one.
    qviswFlushResolvedTables();
    // Texts compare under their collations, as in the server (C0 is
    // ORDINAL NO PAD); the manager loads once per process, and every
    // test's catalogue gives C0 the same key.
    static const bool collations = [this] {
      qvcatInstallSeams();
      return qvcolmInitialize(context);
    }();
    EXPECT_TRUE(collations);
  }

  using Column = ColumnType;
  // Rows into a committed table, through the table layer.
  void load(const char* table, const std::vector<Column>& columns, const std::vector<Row>& rows) {
    QVTRow* entry = tableRow(table);
    ASSERT_NE(entry, nullptr) << table;
    const int32_t storage = qvcatIntColumn(entry, kStorageColumn);
    qvtReleaseRow(entry);
    QVTTransaction* t = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* handle = qvtOpenTable(t, uint32_t(storage), 1);
    ASSERT_NE(handle, nullptr);
    for (const Row& values : rows) {
      QVTRow* r = qvtInsertRow(handle);
      ASSERT_NE(r, nullptr);
      for (size_t c = 0; c < values.size(); c++) put(r, uint32_t(c), columns[c], values[c]);
      qvtEndRowUpdate(r);
      qvtReleaseRow(r);
    }
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }

  // The rows of the statement list's result sets (in canonical text), or
  // the number of its first condition when it failed.
  std::vector<std::string> rows(const std::string& sql) {
    run(sql);
    if (last_.status != "00000")
      return {"failed: " + (last_.tuples.empty() ? last_.status : std::to_string(atoi(last_.tuples[0].c_str() + 1)))};
    std::vector<std::string> out;
    for (const auto& set : last_.results) out.insert(out.end(), set.begin(), set.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // The query of one SELECT statement, checked in the session's
  // transaction (or the one given) and opened as a table interface (null
  // when either fails).
  QVTableInterface* open(const std::string& sql, int32_t viewCheck = 0, QVTTransaction* in = nullptr) {
    qvecResetForStatement(context, 0);
    context->transaction = in ? in : transaction();
    if (!qvtpTokenize(context, sql.c_str(), sql.size())) return nullptr;
    if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
    IL1Atom* list = qvparseStatements(context);
    if (!list || context->errorCount) return nullptr;
    if (!context->il2Zone) context->il2Zone = il2AllocZone(0);
    IL2Atom* compiled = qviswCheckStatement(context, il1ListItem(list));
    if (!compiled || context->errorCount || il2Kind(compiled) != IL2KindSelectRows) return nullptr;
    // Checking reads the catalogue in the session's transaction; the rows
    // are read in the one given.
    if (in) context->transaction = in;
    QVTableInterface* query = qvtinfAllocTableInterface(context, il2Slot(compiled, IL2SelectRowsSlotQuery), 1, viewCheck, 0);
    if (query) qvtinfSetCacheable(query, 0);
    return query;
  }
  // Every row of a prepared interface in canonical text.
  static std::vector<std::string> step(QVTableInterface* query) {
    std::vector<std::string> out;
    for (int more = qvtinfPrepareFirstRow(query); more; more = qvtinfPrepareNextRow(query))
      out.push_back(qvtinfRowText(query));
    return out;
  }
  // A table of n rows (x INT) holding 0 .. n - 1.
  void numbers(const char* name, int n) {
    ok(std::string("CREATE TABLE ") + name + " (x INT); COMMIT");
    std::vector<Row> values;
    for (int i = 0; i < n; i++) values.push_back({i});
    load(name, {{QVTypeInteger}}, values);
  }

  static void put(QVTRow* r, uint32_t column, const Column& type, const V& v) {
    if (v.kind == V::Null) {
      qvtSetColumnValue(r, column, nullptr, 0);
      return;
    }
    if (type.code == QVTypeInteger) {
      uint8_t b[4];
      const uint32_t n = uint32_t(v.n);
      for (int i = 0; i < 4; i++) b[i] = uint8_t(n >> (24 - 8 * i));
      qvtSetColumnValue(r, column, b, 4);
    } else if (type.code == QVTypeNumeric || type.code == QVTypeDecimal || type.code == QVTypeDouble) {
      QVDecimal d;
      const std::string text = v.kind == V::Int ? std::to_string(v.n) : v.text;
      qvdecConvertFromString(&d, text.c_str(), nullptr);
      if (type.code != QVTypeDouble) qvdecRoundToScale(&d, -type.scale, 1);
      uint8_t image[QVDecImageSize];
      qvdecToBytes(&d, image);
      qvtSetColumnValue(r, column, image, type.code == QVTypeNumeric ? QVShortDecimalSize : QVDecImageSize);
    } else {
      qvtSetColumnValue(r, column, v.text.data(), uint32_t(v.text.size()));
    }
  }
};

}  // namespace qvquerytest
