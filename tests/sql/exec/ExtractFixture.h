// EXTRACT tests: a definition fixture whose replies are read back with the
// property-list reader, and a session of another user.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "DefinitionFixture.h"
#include "IL2Atom.h"
#include "QVCPList.h"
#include "QVCheckStatement.h"
#include "QVDataTypes.h"
#include "QVExecContext.h"
#include "QVExecuteStatement.h"
#include "QVParseStatements.h"
#include "QVTokenParser.h"

namespace qvextracttest {

using qvdeftest::DefinitionTest;
using Numbers = std::vector<int>;

inline constexpr const char* kPrefix = "00000$stmt=EXTRACT$msg=";

// A parsed reply, released with the holder.
struct Reply {
  std::string text;
  QVCPList* list = nullptr;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  Reply(Reply&& other) noexcept : text(std::move(other.text)), list(other.list) { other.list = nullptr; }
  ~Reply() {
    if (list) qvcplRelease(list);
  }
  // The string at a path of dictionary keys and array indexes ("COLUMNS",
  // "0", "NAME"); "<missing>" when the path does not lead to a string.
  std::string at(std::initializer_list<const char*> path) const {
    const QVCPList* n = node(path);
    return n && qvcplIsString(n) ? qvcplString(n) : "<missing>";
  }
  const QVCPList* node(std::initializer_list<const char*> path) const {
    const QVCPList* n = list;
    for (const char* step : path) {
      if (!n) return nullptr;
      n = qvcplIsArray(n) ? qvcplValueAtIndex(n, atoi(step)) : qvcplValueForKey(n, step);
    }
    return n;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (int32_t i = 0; list && qvcplIsDictionary(list) && i < qvcplCount(list); i++)
      out.push_back(qvcplKeyAtIndex(list, i));
    return out;
  }
};

inline int32_t entries(const QVCPList* node) { return node ? qvcplCount(node) : -1; }

class ExtractTest : public DefinitionTest {
 protected:
  // Runs one EXTRACT statement that must succeed and parses its reply.
  Reply extract(const std::string& statement) {
    Reply reply;
    const Numbers numbers = run(statement);
    EXPECT_EQ(last_.status, "00000") << statement << " " << (last_.tuples.empty() ? "" : last_.tuples[0]);
    EXPECT_EQ(last_.replies.rfind(kPrefix, 0), 0u) << last_.replies;
    if (last_.replies.rfind(kPrefix, 0) != 0) return reply;
    reply.text = last_.replies.substr(strlen(kPrefix));
    reply.list = qvcplParse(reply.text.c_str());
    return reply;
  }

  // The compiled node of one statement (null when its check failed).
  IL2Atom* compile(const std::string& text) {
    transaction();
    context->errorCount = context->exceptionCount = 0;
    qvtpTokenize(context, text.c_str(), text.size());
    IL1Atom* list = qvparseStatements(context);
    if (!list || context->errorCount || context->exceptionCount) return nullptr;
    return qviswCheckStatement(context, il1ListItem(list));
  }

  // A descriptor row of an object (a domain or a routine parameter).
  int32_t descriptor(int32_t object, int32_t code, std::initializer_list<std::pair<uint32_t, qvcattest::Value>> more) {
    std::vector<std::pair<uint32_t, qvcattest::Value>> values = {{1, object}, {4, code}};
    values.insert(values.end(), more.begin(), more.end());
    transaction_ = transaction();
    const int32_t key = rowFromVector(QVBT_DATA_TYPE_DESCRIPTOR, values);
    transaction_ = nullptr;
    return key;
  }
  int32_t rowFromVector(int32_t slot, const std::vector<std::pair<uint32_t, qvcattest::Value>>& values) {
    switch (values.size()) {
      case 2: return row(slot, {values[0], values[1]});
      case 3: return row(slot, {values[0], values[1], values[2]});
      case 4: return row(slot, {values[0], values[1], values[2], values[3]});
      case 5: return row(slot, {values[0], values[1], values[2], values[3], values[4]});
      default: return row(slot, {values[0], values[1], values[2], values[3], values[4], values[5]});
    }
  }

  // A routine of kind 'F' or 'P' with parameters given as descriptor
  // values, in position order.
  int32_t routine(const char* name, const char* kind,
                  std::vector<std::vector<std::pair<uint32_t, qvcattest::Value>>> parameters) {
    const int32_t key = put(QVBT_PSM_ROUTINES, {{1, catalog_}, {2, schema_}, {3, name}, {4, name},
                                                {5, int32_t(parameters.size())}, {6, "BEGIN RETURN 1; END"},
                                                {8, kind}});
    int32_t position = 1;
    for (auto& values : parameters) {
      values.insert(values.begin(), std::pair<uint32_t, qvcattest::Value>{1, key});
      transaction_ = transaction();
      const int32_t dtd = rowFromVector(QVBT_DATA_TYPE_DESCRIPTOR, values);
      transaction_ = nullptr;
      const std::string parameterName = "P" + std::to_string(position);
      put(QVBT_PSM_PARAMETERS, {{1, key}, {2, "IN"}, {3, parameterName}, {4, dtd}, {5, position}});
      position++;
    }
    return key;
  }

  // Runs body in a session of another user (made when missing), then goes
  // back to _SYSTEM's.
  template <typename Body>
  void asUser(const char* name, Body body) {
    transaction();
    if (QVTRow* existing = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), name, 0)) {
      qvtReleaseRow(existing);
    } else {
      put(QVBT_USERS, {{1, name}});
      ok("COMMIT");
    }
    qvlocalClose(session_);
    std::string why;
    session_ = qvlocalOpen(&db_, name, &why);
    ASSERT_NE(session_, nullptr) << why;
    context = session_->context;
    body();
    qvlocalClose(session_);
    session_ = qvlocalOpen(&db_, "_SYSTEM", &why);
    context = session_->context;
  }
};

}  // namespace qvextracttest
