// A compact, one-line form of a parse tree for the expression and query
// tests: (name slots...) per node, [items] for a List, names as written,
// numbers as their value, a dynamic parameter as ? and its type slot.
// Type slots of other nodes are left out; "-" is an empty slot.
#pragma once

#include <cstring>
#include <string>

#include "IL1Atom.h"
#include "QVDecimal.h"
#include "QVCommonAlloc.h"

namespace qvtest {

inline std::string Shape(const IL1Atom* node);

inline std::string ShapeName(int kind) {
  switch (kind) {
    case 44: return "OR2";  // the binary OR of NOT BETWEEN
    case 126: return "NEG";
    case 163: return "REF";
    case 166: return "SELECT";
    case 167: return "DISTINCT";
    case 169: return "AS";
    case 322: return "HIERARCHY";
    case 321: return "PRIOR";
    default: return il1KindName(kind);
  }
}

inline std::string ShapeNumber(const IL1Atom* node) {
  QVDecimal value;
  memcpy(&value, il1SlotAddress(node, 3), sizeof value);
  char* text = qvdecConvertToString(&value);
  std::string result = text;
  QVCommonFree(text);
  return "#" + result;
}

inline std::string Shape(const IL1Atom* node) {
  if (!node) return "-";
  int kind = il1Kind(node);
  switch (kind) {
    case 179: {
      std::string text = "[";
      for (const IL1Atom* cell = node; cell; cell = il1ListNext(cell)) {
        if (cell != node) text += " ";
        text += Shape(il1ListItem(cell));
      }
      return text + "]";
    }
    case 82: return il1NodeText(node);
    case 84: {
      std::string text;
      for (int i = 1; i <= 3; i++) {
        if (!il1Child(node, i)) continue;
        if (!text.empty()) text += ".";
        text += Shape(il1Child(node, i));
      }
      return text;
    }
    case 170:
      return il1Child(node, 1) ? Shape(il1Child(node, 1)) + "." + Shape(il1Child(node, 2)) : Shape(il1Child(node, 2));
    case 4:
    case 5:
      return il1WordCount(node) > 5 ? ShapeNumber(node) : "#";
    case 8: return "'" + std::string(il1NodeText(il1Child(node, 2))) + "'";
    case 9: return "?" + std::to_string(il1SlotValue(node, 1));
    default: break;
  }
  std::string text = "(" + ShapeName(kind);
  const char* signature = il1KindSignature(node);
  uint32_t slots = il1WordCount(node) - 2;
  for (uint32_t i = 0; i < slots && signature[i] && signature[i] != '?'; i++) {
    switch (signature[i]) {
      case 't': continue;
      case 'n': text += " " + Shape(il1Child(node, static_cast<int>(i + 1))); break;
      case 'i':
      case 'u': text += " " + std::to_string(il1SlotValue(node, static_cast<int>(i + 1))); break;
      default: break;
    }
  }
  return text + ")";
}

}  // namespace qvtest
