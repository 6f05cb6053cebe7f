/*
 * Turns a type node into plain numbers and later builds an equal node from them. Slot s of the
 * node, counted from 1, sits at index s - 1 of the arrays in both directions, and subNode tells
 * the rebuild whether the slot held a number or a node. After a false return plain may be half
 * filled and must not be rebuilt.
 */
#include "QVPlainType.h"

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"

// Expects a fresh plain, since sub slots are appended and subNode flags are only ever set.
bool qviswCopyPlainType(const IL2Atom* type, QVPlainType* plain) {
  if (il2Kind(type) != IL2KindType) return false;
  plain->words = int32_t(il2WordCount(type));
  // Two words are not slots, so 3 to 7 words mean 1 to 5 slots, as many as the arrays hold.
  if (plain->words < 3 || plain->words > 7) return false;
  const int code = il2TypeCode(type);
  const bool character = code == QVTypeCharacter || code == QVTypeVarchar;
  for (int s = 1; s <= plain->words - 2; s++) {
    if (character && (s == IL2TypeSlotRadix || s == IL2TypeSlotScale)) {
      const IL2Atom* sub = il2Slot(type, s);
      plain->subNode[s - 1] = true;
      if (!sub) continue;
      const int kind = il2Kind(sub);
      if (kind != IL2KindCharacterSet && kind != IL2KindCollation) return false;
      plain->sub[s - 1].kind = kind;
      for (int k = 1; k <= int(il2WordCount(sub)) - 2; k++) {
        if (k > 1 && il2Slot(sub, k)) return false;  // a reference the copy would lose
        plain->sub[s - 1].slots.push_back(il2SlotInt(sub, k));
      }
      continue;
    }
    plain->slots[s - 1] = il2SlotInt(type, s);
  }
  return true;
}

IL2Atom* qviswMakePlainType(QVExecuteContext* context, const QVPlainType& plain) {
  IL2Atom* type = il2MakeN(context, IL2KindType, uint32_t(plain.words - 2));
  for (int s = 1; s <= plain.words - 2; s++) {
    if (!plain.subNode[s - 1]) {
      il2SetSlot(type, s, plain.slots[s - 1]);
      continue;
    }
    const QVPlainType::Sub& sub = plain.sub[s - 1];
    // Kind 0 marks a character type without that node, so the slot stays as il2MakeN left it.
    if (!sub.kind) continue;
    IL2Atom* node = il2MakeN(context, sub.kind, uint32_t(sub.slots.size()));
    for (size_t k = 0; k < sub.slots.size(); k++) il2SetSlot(node, int(k + 1), sub.slots[k]);
    il2SetSlot(type, s, node);
  }
  return type;
}
