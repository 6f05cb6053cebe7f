#include "QVLike.h"

#include "QVCharacters.h"
#include "QVCollations.h"

namespace {

enum ElementKind { Literal, EscapedLiteral, AnyOne, Percent, BadEscape };

struct Element {
  ElementKind kind;
  uint32_t c;       // Literal, EscapedLiteral
  int64_t anyOnes;  // Percent: "_" in its run
};

// The pattern element at *p (which is below end); advances *p past it.
Element nextElement(const char** p, const char* end, uint32_t escape) {
  uint32_t pc = qvtxtTakeChar(p, end);
  if (escape && pc == escape) {
    if (*p >= end) return {BadEscape, 0, 0};
    uint32_t e = qvtxtTakeChar(p, end);
    if (e != '_' && e != '%' && e != escape) return {BadEscape, 0, 0};
    return {EscapedLiteral, e, 0};
  }
  if (pc == '%') {
    // "%" and "_" in any order match the same as the "_" first, then "%".
    int64_t anyOnes = 0;
    while (*p < end && (**p == '%' || **p == '_') && !(escape && uint32_t(uint8_t(**p)) == escape)) {
      if (**p == '_') anyOnes++;
      ++*p;
    }
    return {Percent, 0, anyOnes};
  }
  if (pc == '_') return {AnyOne, 0, 0};
  return {Literal, pc, 0};
}

// Whether a text character matches a pattern element that takes one.
bool matches(const Element& el, uint32_t tc, QVCollationCharOrder order) {
  switch (el.kind) {
    case AnyOne:
      return true;
    case EscapedLiteral:
      return tc == el.c;
    case Literal:
      // The collation orders characters up to U+FFFF; one above that
      // equals only itself, never a character sharing its low 16 bits.
      if (tc == el.c) return true;
      return tc <= 0xFFFF && el.c <= 0xFFFF && qvcolmCompareCharIn(order, el.c, tc) == 0;
    default:
      return false;
  }
}

}  // namespace

int32_t qvtxtLike(int32_t collationId, const char* text, const char* textEnd, const char* pattern,
                  const char* patternEnd, uint32_t escape) {
  const QVCollationCharOrder order = qvcolmCharOrder(collationId);
  const char* t = text;
  const char* p = pattern;
  // The latest "%": where its segment starts in the pattern and the text
  // position its next attempt starts from.
  const char* retryPattern = nullptr;
  const char* retryText = nullptr;
  while (true) {
    if (p >= patternEnd) {
      if (t >= textEnd) return QVTXT_LIKE_MATCH;
      if (!retryPattern) return QVTXT_LIKE_NO_MATCH;
    } else {
      Element el = nextElement(&p, patternEnd, escape);
      if (el.kind == BadEscape) return QVTXT_LIKE_BAD_ESCAPE;
      if (el.kind == Percent) {
        for (int64_t i = 0; i < el.anyOnes; i++) {
          if (t >= textEnd) return QVTXT_LIKE_NO_MATCH;
          qvtxtTakeChar(&t, textEnd);
        }
        if (p >= patternEnd) return QVTXT_LIKE_MATCH;
        if (t >= textEnd) return QVTXT_LIKE_NO_MATCH;
        retryPattern = p;
        retryText = t;
        continue;
      }
      // Text exhausted: a later start of the segment cannot help either.
      if (t >= textEnd) return QVTXT_LIKE_NO_MATCH;
      const char* tNext = t;
      uint32_t tc = qvtxtTakeChar(&tNext, textEnd);
      if (matches(el, tc, order)) {
        t = tNext;
        continue;
      }
      if (!retryPattern) return QVTXT_LIKE_NO_MATCH;
    }
    // Start the current segment one character later, or at the next text
    // character its first element takes.
    if (retryText >= textEnd) return QVTXT_LIKE_NO_MATCH;
    qvtxtTakeChar(&retryText, textEnd);
    const char* first = retryPattern;
    Element head = nextElement(&first, patternEnd, escape);
    if (head.kind == BadEscape) return QVTXT_LIKE_BAD_ESCAPE;
    while (retryText < textEnd) {
      const char* next = retryText;
      if (matches(head, qvtxtTakeChar(&next, textEnd), order)) break;
      retryText = next;
    }
    t = retryText;
    p = retryPattern;
  }
}
