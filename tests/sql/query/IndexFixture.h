// Queries over indexed tables: the query fixture with keys ordered as the
// server orders them (its comparison of values; texts of user columns under
// their collation, which is loaded, so that C0 orders by code point), the
// catalogue's own names still by the identifier rule it was built with.
// Helpers run a query with index lists on and off, reach the index list of
// a member.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "QVCatalogueAccess.h"
#include "QVCollations.h"
#include "QVIndexLists.h"
#include "QVServer.h"
#include "QueryFixture.h"

namespace qvquerytest {

inline int32_t indexTestCompare(uint32_t type, int32_t collation, const void* a, uint32_t aLength, const void* b,
                                uint32_t bLength) {
  // The catalogue's texts (collation -1) were indexed by the identifier rule.
  if ((type == QVTypeCharacter || type == QVTypeVarchar) && collation == -1)
    return qvcattest::compareCatalogueValues(type, collation, a, aLength, b, bLength);
  return qvsrvCompareValues(type, collation, a, aLength, b, bLength);
}

// Loaded value records: an integer of a type, NULL of a type.
inline QVExpr integerValue(int64_t n, int32_t code = QVTypeInteger) {
  QVExpr v;
  qvexecClearValue(&v);
  qvexecSetTypeCode(&v, code);
  v.isLoaded = 1;
  v.longValue = n;
  v.ival = int32_t(n);
  qvdecFromLongLong(&v.inlineDecimal, int32_t(n >> 32), uint32_t(n & 0xFFFFFFFFu));
  v.decimal = &v.inlineDecimal;
  return v;
}
inline QVExpr nullValue(int32_t code = QVTypeInteger) {
  QVExpr v;
  qvexecClearValue(&v);
  qvexecSetTypeCode(&v, code);
  v.isNull = 1;
  return v;
}

class IndexRun : public QueryRun {
 protected:
  IndexRun() {
    qvtSetCompareFunction(database_, indexTestCompare);
    transaction();
    qvcatInstallSeams();
    EXPECT_TRUE(qvcolmInitialize(context));
  }
  ~IndexRun() override {
    qvqoptIndexListsEnabled = 1;
    qvcolmShutdown();
    qvcolmSetCatalogue(nullptr);
  }

  // The rows with index lists on and off; a difference fails the test.
  std::vector<std::string> same(const std::string& sql) {
    qvqoptIndexListsEnabled = 1;
    std::vector<std::string> on = sorted(rows(sql));
    qvqoptIndexListsEnabled = 0;
    std::vector<std::string> off = sorted(rows(sql));
    qvqoptIndexListsEnabled = 1;
    EXPECT_EQ(on, off) << sql;
    return on;
  }

  // The first member (depth first) that reads a table, and its own list.
  static QVTableInterface* tableMember(QVTableInterface* t) {
    if (!t || t->table) return t;
    for (int32_t i = 0; i < t->ftblsc; i++)
      if (QVTableInterface* m = tableMember(static_cast<QVTableInterface*>(qvaObjectAtIndex(t->members, i)))) return m;
    return nullptr;
  }
  static QVIndexHeader* header(QVIndexList* list, int32_t i) {
    return static_cast<QVIndexHeader*>(qvaObjectAtIndex(list->headers, i));
  }
  // The headers of the index over exactly these key columns (positions
  // from 0), the base header first.
  static std::vector<QVIndexHeader*> headersOn(QVIndexList* list, std::vector<int32_t> columns) {
    std::vector<QVIndexHeader*> out;
    for (int32_t i = 0; list && i < qvaCount(list->headers); i++) {
      QVIndexHeader* h = header(list, i);
      if (!h || h->cc != int32_t(columns.size())) continue;
      bool same = true;
      for (size_t c = 0; c < columns.size(); c++) same = same && h->columns[c].columnNumber == columns[c];
      if (same) out.push_back(h);
    }
    return out;
  }
};

}  // namespace qvquerytest
