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
#include "QVDecimal.h"
#include "QVExecContext.h"
#include "QVExecValues.h"
#include "QVParseStatements.h"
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

// How a loaded value is stored: its type code (2 INT, 7 NUMERIC with its
// scale, 10 VARCHAR).
struct ColumnType {
  int code;
  int scale = 0;
};

class QueryRun : public qvdeftest::DefinitionTest {
 protected:
  QueryRun() { qviswSetQueryChecks(nullptr); }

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
    } else if (type.code == QVTypeNumeric) {
      QVDecimal d;
      const std::string text = v.kind == V::Int ? std::to_string(v.n) : v.text;
      qvdecConvertFromString(&d, text.c_str(), nullptr);
      qvdecRoundToScale(&d, -type.scale, 1);
      uint8_t image[QVDecImageSize];
      qvdecToBytes(&d, image);
      qvtSetColumnValue(r, column, image, QVShortDecimalSize);
    } else {
      qvtSetColumnValue(r, column, v.text.data(), uint32_t(v.text.size()));
    }
  }
};

}  // namespace qvquerytest
