#include "QVSessionVariables.h"

#include <cstring>
#include <new>
#include <unordered_set>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVDataTypes.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVSession.h"

struct QVKeptVariableTypes {
  QVNodeZones zones;
  std::unordered_set<const void*> owned;  // the copies made so far
};

namespace {

// The words of a value record that hold node pointers for a character type
// (slots 3 and 4 of the type node, behind the word count and the kind).
constexpr int kTypeWordCharacterSet = 1 + IL2TypeSlotRadix;
constexpr int kTypeWordCollation = 1 + IL2TypeSlotScale;

// A copy of a character-set or collation node (key, name text) in the
// session's zone; null for other kinds or when memory is short. A node
// made from a stored type (a domain's, a column's) has the key alone: the
// word after it is another node's, not a name.
IL2Atom* copyNamedNode(QVKeptVariableTypes* kept, const IL2Atom* node) {
  const int kind = il2Kind(node);
  if (kind != IL2KindCharacterSet && kind != IL2KindCollation) return nullptr;
  char* name = nullptr;
  const bool named = il2WordCount(node) >= 4;  // the count, the kind, the key, the name
  if (const auto* text = named ? static_cast<const char*>(il2SlotPtr(node, 2)) : nullptr) {
    const size_t length = strlen(text);
    name = static_cast<char*>(il2AllocWords(&kept->zones, uint32_t(length / 8 + 1)));
    if (!name) return nullptr;
    memcpy(name, text, length + 1);
  }
  IL2Atom* copy = il2Make2(&kept->zones, kind, il2SlotInt(node, 1), name);
  if (copy) kept->owned.insert(copy);
  return copy;
}

void keepWord(QVKeptVariableTypes* kept, QVExpr* record, int word) {
  const auto* node = reinterpret_cast<const IL2Atom*>(record->typeWords[word]);
  if (!node || kept->owned.count(node)) return;
  record->typeWords[word] = reinterpret_cast<uint64_t>(copyNamedNode(kept, node));
}

}  // namespace

void qvsesKeepVariableTypes(QVSession* session) {
  QVExecuteContext* context = session->context;
  QVArray* variables = context ? context->declaredVariables : nullptr;
  if (!variables || qvaCount(variables) == 0) {
    qvsesReleaseVariableTypes(session);
    return;
  }
  if (!session->keptVariableTypes) {
    session->keptVariableTypes = new (std::nothrow) QVKeptVariableTypes{};
    if (!session->keptVariableTypes) return;
  }
  QVKeptVariableTypes* kept = session->keptVariableTypes;
  if (!kept->zones.il2Zone) kept->zones.il2Zone = il2AllocZone(0);
  for (int32_t i = 0; i < qvaCount(variables); i++) {
    auto* entry = static_cast<char*>(qvaObjectAtIndex(variables, i));
    if (!entry) continue;
    auto* record = reinterpret_cast<QVExpr*>(entry + QVVariableNameSize);
    if (record->typeWords[0] < 2 || !qvtypeIsCharacter(qvexecTypeCode(record))) continue;
    // Without a zone block nothing can be copied: clear rather than dangle.
    if (!kept->zones.il2Zone) {
      record->typeWords[kTypeWordCharacterSet] = record->typeWords[kTypeWordCollation] = 0;
      continue;
    }
    keepWord(kept, record, kTypeWordCharacterSet);
    keepWord(kept, record, kTypeWordCollation);
  }
}

void qvsesReleaseVariableTypes(QVSession* session) {
  if (!session || !session->keptVariableTypes) return;
  il2ReleaseZone(session->keptVariableTypes->zones.il2Zone, nullptr);
  delete session->keptVariableTypes;
  session->keptVariableTypes = nullptr;
}
