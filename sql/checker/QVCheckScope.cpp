#include "QVCheckScope.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCollations.h"
#include "QVContextNesting.h"
#include "QVExecuteContext.h"

namespace {

struct Place {
  int order;  // position in the walk
  QVScopeMatch match;
};

}  // namespace

// One scope's index: ASCII names upper-cased; names with other characters
// apart, compared by the rule at each look-up.
struct QVScopeIndex {
  const IL2Atom* tables = nullptr;
  bool built = false;
  std::unordered_map<std::string, std::vector<Place>> ascii;
  std::vector<Place> other;
};

namespace {

// The parent's fields a scope sets for itself; the pop copies the nested
// record back whole, so these are put back afterwards.
struct ScopeFields {
  void* checkList;
  void* currentTableNode;
  int32_t catalogKey;
  int32_t schemaKey;
  int32_t skipPrivilegeChecks;
  int32_t tableRefCheckWord;
  int32_t joinCheckWord;
};

ScopeFields fieldsOf(const QVExecuteContext* c) {
  return {c->checkList,           c->currentTableNode,  c->catalogKey,   c->schemaKey,
          c->skipPrivilegeChecks, c->tableRefCheckWord, c->joinCheckWord};
}

void restore(QVExecuteContext* c, const ScopeFields& f) {
  c->checkList = f.checkList;
  c->currentTableNode = f.currentTableNode;
  c->catalogKey = f.catalogKey;
  c->schemaKey = f.schemaKey;
  c->skipPrivilegeChecks = f.skipPrivilegeChecks;
  c->tableRefCheckWord = f.tableRefCheckWord;
  c->joinCheckWord = f.joinCheckWord;
}

// Scopes of fewer columns are walked: the walk costs less than the index.
constexpr int kIndexedColumns = 16;

// The scopes open on this thread, innermost last.
thread_local std::vector<QVScopeIndex*> tScopes;

bool asciiKey(const char* name, std::string* key) {
  key->clear();
  for (const char* p = name; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c & 0x80) return false;
    key->push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  return true;
}

void build(QVScopeIndex* index) {
  index->built = true;
  int order = 0;
  std::string key;
  for (int t = 0; t < il2ListCount(index->tables); t++) {
    IL2Atom* table = il2ListItem(index->tables, t);
    const IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
    const int count = il2ListCount(columns);
    for (int c = 0; c < count; c++, order++) {
      IL2Atom* column = il2ListItem(columns, c);
      const char* name = il2SlotStringText(column, IL2ColumnSlotName);
      if (!name) continue;
      const Place place{order, {table, column}};
      if (asciiKey(name, &key))
        index->ascii[key].push_back(place);
      else
        index->other.push_back(place);
    }
  }
}

bool large(const IL2Atom* tables) {
  int columns = 0;
  for (int t = 0; t < il2ListCount(tables) && columns < kIndexedColumns; t++)
    columns += il2ListCount(il2Slot(il2ListItem(tables, t), IL2TableSlotColumns));
  return columns >= kIndexedColumns;
}

}  // namespace

bool qviswScopeLookup(const IL2Atom* tables, const char* name, std::vector<QVScopeMatch>* matches) {
  if (!tables || !name) return false;
  QVScopeIndex* index = nullptr;
  for (auto it = tScopes.rbegin(); it != tScopes.rend() && !index; ++it)
    if ((*it)->tables == tables) index = *it;
  std::string key;
  if (!index || !asciiKey(name, &key)) return false;
  if (!index->built) {
    if (!large(tables)) return false;
    build(index);
  }
  matches->clear();
  std::vector<Place> found;
  auto hit = index->ascii.find(key);
  if (hit != index->ascii.end()) found = hit->second;
  for (const Place& place : index->other)
    if (qviswSameName(il2SlotStringText(place.match.column, IL2ColumnSlotName), name)) found.push_back(place);
  if (!index->other.empty())
    std::sort(found.begin(), found.end(), [](const Place& a, const Place& b) { return a.order < b.order; });
  for (const Place& place : found) matches->push_back(place.match);
  return true;
}

bool qviswSameName(const char* a, const char* b) {
  if (!a || !b) return false;
  for (const char *p = a, *q = b;; p++, q++) {
    const unsigned char x = static_cast<unsigned char>(*p), y = static_cast<unsigned char>(*q);
    // Up to here both are the same ASCII characters: the rule decides the
    // rest, where one of the names has another character.
    if ((x | y) & 0x80) return qvcolmCompareNames(a, b) == 0;
    if (x == y) {
      if (x == 0) return true;
      continue;
    }
    const unsigned char ux = x >= 'a' && x <= 'z' ? x - 32 : x;
    const unsigned char uy = y >= 'a' && y <= 'z' ? y - 32 : y;
    if (ux != uy) return false;
  }
}

QVCheckScope::QVCheckScope(QVExecuteContext* parent, int32_t kind, IL2Atom* tables, IL2Atom* references)
    : context(qvecPushContext(parent, kind)) {
  context->checkList = tables;
  context->currentTableNode = references;
  context->joinCheckWord = 0;
  if (tables) {
    index_ = new QVScopeIndex;
    index_->tables = tables;
    tScopes.push_back(index_);
  }
}

QVCheckScope::~QVCheckScope() {
  if (index_) {
    tScopes.erase(std::find(tScopes.begin(), tScopes.end(), index_));
    delete index_;
  }
  QVExecuteContext* parent = context->parent;
  const ScopeFields saved = fieldsOf(parent);
  // Counters, zones and the statement-wide lists (referenced objects,
  // outer-joined tables) go back with the record.
  qvecPopContext(context);
  restore(parent, saved);
}
