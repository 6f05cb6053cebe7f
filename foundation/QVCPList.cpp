/*
 * Parses, builds, edits, prints, copies and sorts trees of strings, arrays and dictionaries. An
 * array node keeps its children as the elements of its QVArray; a dictionary node keeps the keys
 * there and each child in the value slot at the same index. Reader descends recursively and
 * returns a node for whatever it meets, while Writer walks a tree twice, first to size the buffer
 * and then to fill it. A node owns its text, keys and children, so it may sit in only one place,
 * and qvcplRelease on the root frees the whole tree.
 */
#include "QVCPList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KSDiagnostics.h"
#include "KSZone.h"
#include "QVCommonAlloc.h"

namespace {

QVCPList* newNode(int32_t kind) {
  auto* node = static_cast<QVCPList*>(QVCommonCalloc(1, sizeof(QVCPList), "qvcplAllocInit"));
  node->kind = kind;
  // The array's release flag stays 0, so qvaRelease frees only the tables and qvcplRelease has to
  // walk the children itself. A string node has no array.
  if (kind == QVCPListArray) node->array = qvaAllocInit(QVCPListArrayObjectType);
  if (kind == QVCPListDictionary) node->array = qvaAllocInit(QVCPListDictionaryObjectType);
  return node;
}

char* copyText(const char* text, size_t length, const char* tag) {
  auto* copy = static_cast<char*>(QVCommonMalloc(length + 1, tag));
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

char* copyText(const char* text, const char* tag) {
  // NULL becomes the empty text, so keys and strings made through here are never NULL.
  if (!text) text = "";
  return copyText(text, strlen(text), tag);
}

// Takes over ownedText, which must come from the QVCommon allocator because qvcplRelease returns
// it there.
QVCPList* stringNode(char* ownedText) {
  QVCPList* node = newNode(QVCPListString);
  node->text = ownedText;
  return node;
}

// Adds without looking for the key. After parsing "{a=1; a=2;}" the dictionary has two entries,
// and a lookup by key finds the first, "1".
void appendEntry(QVCPList* dictionary, char* ownedKey, QVCPList* value) {
  int32_t index = qvaAddObject(dictionary->array, ownedKey);
  qvaSetObjectWithIndex(dictionary->array, index, value);
}

// ---- writing: one pass to measure, one to write

struct Writer {
  char* out;  // NULL while measuring
  // Bytes put so far, which is also the offset of the next write.
  size_t length;

  void put(const char* text, size_t n) {
    // Both passes advance length by the same amounts, so the measured size fits the written text
    // exactly.
    if (out) memcpy(out + length, text, n);
    length += n;
  }
  void put(const char* text) { put(text, strlen(text)); }

  // A quoted text with \ and " escaped.
  void quoted(const char* text) {
    put("\"", 1);
    for (const char* run = text;;) {
      size_t plain = strcspn(run, "\\\"");
      put(run, plain);
      run += plain;
      if (!*run) break;
      char escaped[2] = {'\\', *run++};
      put(escaped, 2);
    }
    put("\"", 1);
  }

  void node(const QVCPList* n) {
    // A NULL child writes nothing, but its separators still appear: an array of NULL and "a" gives
    // (, "a").
    if (!n) return;
    switch (n->kind) {
      case QVCPListString:
        quoted(n->text ? n->text : "");
        break;
      case QVCPListArray:
        put("(", 1);
        for (int32_t i = 0; i < qvaCount(n->array); i++) {
          if (i) put(", ", 2);
          node(static_cast<const QVCPList*>(qvaObjectAtIndex(n->array, i)));
        }
        put(")", 1);
        break;
      case QVCPListDictionary:
        // One entry k with the value v is written as { "k" = "v"; }, which key and dictionary
        // below read back.
        put("{ ", 2);
        for (int32_t i = 0; i < qvaCount(n->array); i++) {
          quoted(static_cast<const char*>(qvaObjectAtIndex(n->array, i)));
          put(" = ", 3);
          node(static_cast<const QVCPList*>(qvaObjectWithIndex(n->array, i)));
          put("; ", 2);
        }
        put("}", 1);
        break;
    }
  }
};

// ---- reading

inline bool isSpace(char c) {
  // Converted first because char may be signed, and bytes from 128 up would then compare as
  // negative. NUL is not a space, so skipSpace stops at the end of the text.
  auto u = static_cast<unsigned char>(c);
  return (u >= 1 && u <= 32) || u >= 128;
}

inline bool endsBareString(char c) {
  // Only the space character itself ends a bare string; a tab or a line break inside one is kept.
  return c == 0 || c == ' ' || c == ';' || c == ',' || c == ')' || c == '}';
}

struct Reader {
  const char* p;
  // Number of values being read around the current one; value raises and lowers it.
  int depth;

  void skipSpace() {
    while (isSpace(*p)) p++;
  }

  // A character that starts nothing would stop the loop that meets it.
  void skipStray() {
    // Cannot step past the terminator: the calling loops have just seen a character other than NUL
    // at this position.
    p++;
    skipSpace();
  }

  void skip(int count) {
    while (count-- > 0 && *p) p++;
  }

  // After the opening quote: characters up to the closing quote, where \\ and
  // \" stand for \ and ". Leaves p on the closing quote (or the end).
  char* quotedText(const char* tag) {
    const char* start = p;
    size_t length = 0;
    // Counts the characters left after unescaping, so a\"b counts as 3. The test must match the
    // one in the copying loop below, or the buffer would have the wrong size. A backslash before
    // any other character is kept.
    for (const char* q = start; *q && *q != '"'; q++, length++) {
      if (*q == '\\' && (q[1] == '\\' || q[1] == '"')) q++;
    }
    char* text = static_cast<char*>(QVCommonMalloc(length + 1, tag));
    char* to = text;
    while (*p && *p != '"') {
      if (*p == '\\' && (p[1] == '\\' || p[1] == '"')) p++;
      *to++ = *p++;
    }
    *to = 0;
    return text;
  }

  QVCPList* string() {
    char* text;
    if (*p == '"') {
      p++;
      text = quotedText("qvcplParseString");
      if (*p == '"') p++;
    } else {
      const char* start = p;
      while (!endsBareString(*p)) p++;
      text = copyText(start, static_cast<size_t>(p - start), "qvcplParseString");
    }
    // The bare loop stops only at an ending character, so this acts only after a quoted text,
    // where it drops one following character such as a line break.
    if (!endsBareString(*p)) p++;
    skipSpace();
    return stringNode(text);
  }

  char* key() {
    char* text;
    if (*p == '"') {
      p++;
      text = quotedText("_parseKey");
      if (*p == '"') p++;
      // From "k" = v, p stands on the space and three characters go; from "k"=v only the = goes.
      skip(*p == ' ' ? 3 : 1);  // " = " of the written form, or the = of "key"=value
    } else {
      const char* start = p;
      while (*p && *p != ' ' && *p != '=') p++;
      text = copyText(start, static_cast<size_t>(p - start), "_parseKey");
      skipSpace();
      skip(1);
    }
    return text;
  }

  QVCPList* dictionary() {
    QVCPList* node = newNode(QVCPListDictionary);
    p++;
    skipSpace();
    while (*p && *p != '}') {
      const char* start = p;
      char* name = key();
      skipSpace();
      appendEntry(node, name, value());
      if (*p == ';') p++;
      skipSpace();
      // Guarantees progress, as the loop would otherwise repeat forever on the same character.
      if (p == start) skipStray();
    }
    // A missing closing brace is accepted: the end of the text closes the dictionary with the
    // entries read so far.
    if (*p == '}') p++;
    return node;
  }

  QVCPList* array() {
    QVCPList* node = newNode(QVCPListArray);
    p++;
    skipSpace();
    while (*p && *p != ')') {
      const char* start = p;
      skipSpace();
      // An empty place yields an empty string: "(a,,b)" has three elements, but "(a,)" has one,
      // since the loop ends at the parenthesis. In "(;)" the semicolon gives an empty string and
      // is then skipped as stray.
      qvaAddObject(node->array, value());
      if (*p == ',') p++;
      skipSpace();
      if (p == start) skipStray();
    }
    if (*p == ')') p++;
    return node;
  }

  QVCPList* value() {
    skipSpace();
    // Bounds the recursion: once QVCPListMaxDepth containers are open, a { or ( is read as the
    // start of a bare string.
    bool nested = depth < QVCPListMaxDepth;
    QVCPList* node;
    depth++;
    if (*p == '{' && nested) {
      node = dictionary();
    } else if (*p == '(' && nested) {
      node = array();
    } else {
      node = string();
    }
    depth--;
    return node;
  }
};

QVCPList* newDictionary() { return newNode(QVCPListDictionary); }

void requireKind(const QVCPList* node, int32_t kind, const char* message) {
  if (node->kind != kind) ksBugCheck("%s", message);
}

// For array nodes only; in a dictionary the elements are key texts, not nodes.
QVCPList* element(const QVCPList* node, int32_t index) {
  return static_cast<QVCPList*>(qvaObjectAtIndex(node->array, index));
}

// The unused parameter gives it the signature sortedCopy expects, shared with textUnderKey.
const char* ownText(const QVCPList* node, const char*) { return node->text ? node->text : ""; }

const char* textUnderKey(const QVCPList* node, const char* key) {
  // A missing key or a value that is not a string sorts as the empty text.
  const char* text = qvcplString(qvcplValueForKey(node, key));
  return text ? text : "";
}

QVCPList* sortedCopy(const QVCPList* node, int32_t kind, const char* key,
                     const char* (*sortText)(const QVCPList*, const char*)) {
  int32_t count = qvcplCount(node);
  if (!qvcplIsArray(node) || count < 2) return qvcplCopy(node);
  for (int32_t i = 0; i < count; i++) {
    const QVCPList* child = element(node, i);
    // One child that is NULL or of another kind is enough to get a plain copy in the source order.
    if (!child || child->kind != kind) return qvcplCopy(node);
  }
  // Inserting each copy before the first one whose text is not below its own
  // orders by text, equal texts in reverse source order; sorting on that
  // order gives the same array without quadratic time on long arrays.
  struct Entry {
    QVCPList* copy;
    const char* text;
    int32_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    QVCPList* copy = qvcplCopy(element(node, i));
    // The text is borrowed from the copy, not the source, and stays valid because the copy lives
    // on in the result.
    entries.push_back({copy, sortText(copy, key), i});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    int order = strcmp(a.text, b.text);
    // Indexes differ, so no two entries compare equal and an unstable sort gives one fixed order:
    // b, a, a at 0, 1, 2 come out as indexes 2, 1, 0.
    return order != 0 ? order < 0 : a.index > b.index;
  });
  QVCPList* result = qvcplNewArray();
  for (const Entry& entry : entries) qvaAddObject(result->array, entry.copy);
  return result;
}

}  // namespace

QVCPList* qvcplParse(const char* text) {
  if (!text) return nullptr;
  Reader reader{text, 0};
  // Reads a single value and ignores whatever follows it. An empty text gives an empty string
  // node, not NULL.
  return reader.value();
}

char* qvcplDescription(const QVCPList* node) {
  if (!node) return nullptr;
  Writer measure{nullptr, 0};
  measure.node(node);
  // The buffer comes from the default zone, so the caller frees it with ksZoneFree as qvcplDump
  // does, not with QVCommonFree.
  Writer writer{static_cast<char*>(ksZoneMalloc(nullptr, measure.length + 1)), 0};
  writer.node(node);
  writer.out[writer.length] = 0;
  return writer.out;
}

void qvcplDump(const QVCPList* node) {
  char* text = qvcplDescription(node);
  fprintf(stderr, "%s\n", text ? text : "");
  ksZoneFree(nullptr, text);
}

QVCPList* qvcplNewString(const char* text) { return stringNode(copyText(text, "qvcplNewString")); }

QVCPList* qvcplNewArray() { return newNode(QVCPListArray); }

QVCPList* qvcplAddToArray(QVCPList* array, QVCPList* value) {
  // A NULL array starts a new one, so callers must keep the returned pointer. The array owns value
  // from here on.
  if (!array) array = qvcplNewArray();
  requireKind(array, QVCPListArray, "qvcplAddToArray: Not an array");
  qvaAddObject(array->array, value);
  return array;
}

QVCPList* qvcplAddToDictionary(QVCPList* dictionary, const char* key, QVCPList* value) {
  if (!dictionary) dictionary = newDictionary();
  requireKind(dictionary, QVCPListDictionary, "qvcplAddToDictionary: Not a dictionary");
  appendEntry(dictionary, copyText(key, "qvcplAddToDictionary"), value);
  return dictionary;
}

QVCPList* qvcplSetValueForKey(QVCPList* dictionary, const char* key, QVCPList* value) {
  if (!dictionary) dictionary = newDictionary();
  requireKind(dictionary, QVCPListDictionary, "qvcplSetValueForKey: Not a dictionary");
  // NULL is looked up as the empty text, matching what copyText stores for it.
  int32_t index = qvaIndexOfObject(dictionary->array, key ? key : "");
  if (index == QVAAbsentIndex) {
    appendEntry(dictionary, copyText(key, "qvcplSetValueForKey"), value);
    return dictionary;
  }
  auto* old = static_cast<QVCPList*>(qvaObjectWithIndex(dictionary->array, index));
  // Setting the value already held must not release it, as it is stored again below. The existing
  // key text is kept.
  if (old != value) qvcplRelease(old);
  qvaSetObjectWithIndex(dictionary->array, index, value);
  return dictionary;
}

void qvcplRelease(QVCPList* node) {
  if (!node) return;
  switch (node->kind) {
    case QVCPListArray:
      // Children go before the table that lists them, which qvaRelease frees below.
      for (int32_t i = 0; i < qvaCount(node->array); i++) qvcplRelease(element(node, i));
      break;
    case QVCPListDictionary:
      for (int32_t i = 0; i < qvaCount(node->array); i++) {
        QVCommonFree(qvaObjectAtIndex(node->array, i));
        qvcplRelease(static_cast<QVCPList*>(qvaObjectWithIndex(node->array, i)));
      }
      break;
  }
  // NULL for a string node, which qvaRelease ignores.
  qvaRelease(node->array);
  if (node->text) QVCommonFree(node->text);
  QVCommonFree(node);
}

int qvcplIsString(const QVCPList* node) { return node && node->kind == QVCPListString; }
int qvcplIsArray(const QVCPList* node) { return node && node->kind == QVCPListArray; }
int qvcplIsDictionary(const QVCPList* node) { return node && node->kind == QVCPListDictionary; }

int32_t qvcplCount(const QVCPList* node) { return node && node->kind != QVCPListString ? qvaCount(node->array) : 0; }

QVCPList* qvcplValueAtIndex(const QVCPList* node, int32_t index) {
  if (qvcplIsArray(node)) return element(node, index);
  // For a dictionary the index selects an entry's value; its key comes from qvcplKeyAtIndex.
  if (qvcplIsDictionary(node)) return static_cast<QVCPList*>(qvaObjectWithIndex(node->array, index));
  return nullptr;
}

const char* qvcplKeyAtIndex(const QVCPList* dictionary, int32_t index) {
  if (!qvcplIsDictionary(dictionary)) return nullptr;
  return static_cast<const char*>(qvaObjectAtIndex(dictionary->array, index));
}

QVCPList* qvcplValueForKey(const QVCPList* dictionary, const char* key) {
  if (!qvcplIsDictionary(dictionary) || !key) return nullptr;
  int32_t index = qvaIndexOfObject(dictionary->array, key);
  return index == QVAAbsentIndex ? nullptr : static_cast<QVCPList*>(qvaObjectWithIndex(dictionary->array, index));
}

// The text still belongs to the node and is gone once the node is released.
const char* qvcplString(const QVCPList* node) { return qvcplIsString(node) ? node->text : nullptr; }

QVCPList* qvcplCopy(const QVCPList* node) {
  if (!node) return nullptr;
  switch (node->kind) {
    case QVCPListArray: {
      QVCPList* copy = qvcplNewArray();
      for (int32_t i = 0; i < qvaCount(node->array); i++) qvaAddObject(copy->array, qvcplCopy(element(node, i)));
      return copy;
    }
    case QVCPListDictionary: {
      QVCPList* copy = newDictionary();
      for (int32_t i = 0; i < qvaCount(node->array); i++) {
        // Appending rather than setting by key keeps the entry order and any repeated keys.
        appendEntry(copy, copyText(qvcplKeyAtIndex(node, i), "qvcplAddToDictionary"),
                    qvcplCopy(qvcplValueAtIndex(node, i)));
      }
      return copy;
    }
    default:
      return qvcplNewString(node->text);
  }
}

QVCPList* qvcplSortedCopy(const QVCPList* node) { return sortedCopy(node, QVCPListString, nullptr, ownText); }

QVCPList* qvcplSortedCopyByKey(const QVCPList* node, const char* key) {
  return sortedCopy(node, QVCPListDictionary, key, textUnderKey);
}
