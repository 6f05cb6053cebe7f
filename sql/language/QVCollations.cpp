// The collation manager. A table version is a count and a slot array in one
// block; versions and entries are made under gMutex and never changed after
// they are published through gTable, which comparisons load without a lock.
// See the header for when retired versions and entries are freed.
#include "QVCollations.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "KSByteOrder.h"
#include "KSFile.h"
#include "KSThread.h"
#include "QVCharacters.h"
#include "QVCommonAlloc.h"
#include "QVCommonDefs.h"
#include "QVPrint.h"

namespace {

// One block: this header, then count slots.
struct Table {
  uint32_t count;
  QVCollationEntry** slots;
};

constexpr size_t kWeightHeaderSize = 18;

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<Table*> gTable{nullptr};
// Under gMutex.
QVCollationCatalogue gCatalogue{};
bool gHaveCatalogue = false;
std::vector<Table*> gRetiredTables;
std::vector<QVCollationEntry*> gRetiredEntries;
// Set before loading, read by comparisons without a lock.
std::atomic<uint32_t (*)(int32_t, uint32_t, uint32_t*, const uint16_t**)> gTranslate{nullptr};

// The entry used for ids that name none.
const QVCollationEntry kOrdinal = [] {
  QVCollationEntry e{};
  e.pad = 1;
  e.direction = 1;
  e.padCharacter = 32;
  e.declaredDirection = 1;
  return e;
}();

Table* newTable(uint32_t count) {
  size_t bytes = sizeof(Table) + sizeof(QVCollationEntry*) * count;
  auto* t = static_cast<Table*>(QVCommonCalloc(1, bytes, "QVCollationTable"));
  t->count = count;
  t->slots = reinterpret_cast<QVCollationEntry**>(t + 1);
  return t;
}

void freeEntry(QVCollationEntry* e) {
  if (!e) return;
  if (e->ownsTables) {
    QVCommonFree(e->direct);
    QVCommonFree(e->overflow);
  }
  QVCommonFree(e);
}

// ---- Character weights ----

inline uint32_t weightOf(const QVCollationEntry* e, uint32_t c) {
  if (c < e->directCount) return e->direct[c];
  if (c >= e->limit) return c;
  const QVCollationPair* first = e->overflow;
  const QVCollationPair* last = first + e->overflowUsed;
  const QVCollationPair* at =
      std::lower_bound(first, last, c, [](const QVCollationPair& p, uint32_t v) { return p.character < v; });
  return at != last && at->character == c ? at->weight : c;
}

// One character under a translation, or the character itself when it does
// not become exactly one.
inline uint32_t translateOne(int32_t translationId, uint32_t c) {
  auto translate = gTranslate.load(std::memory_order_acquire);
  if (!translate) return c;
  uint32_t single = c;
  const uint16_t* units = nullptr;
  return translate(translationId, c, &single, &units) == 1 ? single : c;
}

// The rest of the longer string against the pad character. sign is +1 when
// the first string is the longer. A NUL counts as a space here as in the
// walk, or a NUL-padded string would sit between two equal ones.
template <class Reader>
int32_t compareTail(const QVCollationEntry* e, Reader& r, int32_t sign) {
  int32_t d = e->direction * sign;
  if (!e->pad) return d;
  while (r.has()) {
    uint32_t c = r.take();
    if (c == 0) c = 32;
    if (c < e->padCharacter) return -d;
    if (c > e->padCharacter) return d;
  }
  return 0;
}

// ---- String readers for the comparison walk ----

struct PlainReader {
  const char* p;
  const char* end;
  bool has() const { return p < end; }
  uint32_t take() { return qvtxtTakeChar(&p, end); }
};

// The walk over two plain texts, ASCII pairs taken without the decoder.
template <class Weigh>
int32_t compareWalk(const QVCollationEntry* e, PlainReader& a, PlainReader& b, Weigh weigh) {
  const char *p1 = a.p, *e1 = a.end, *p2 = b.p, *e2 = b.end;
  while (p1 < e1 && p2 < e2) {
    uint32_t c1 = static_cast<unsigned char>(*p1), c2 = static_cast<unsigned char>(*p2);
    if ((c1 | c2) < 0x80) {
      p1++;
      p2++;
    } else {
      c1 = qvtxtTakeChar(&p1, e1);
      c2 = qvtxtTakeChar(&p2, e2);
    }
    if (c1 == c2) continue;
    c1 = weigh(c1);
    c2 = weigh(c2);
    if (c1 != c2) return c1 < c2 ? -e->direction : e->direction;
  }
  a.p = p1;
  b.p = p2;
  if (a.has()) return compareTail(e, a, 1);
  if (b.has()) return compareTail(e, b, -1);
  return 0;
}

// Characters after translation; a character may become none or several.
struct TranslatingReader {
  const char* p;
  const char* end;
  int32_t translationId;
  uint32_t (*translate)(int32_t, uint32_t, uint32_t*, const uint16_t**);
  const uint16_t* units = nullptr;
  uint32_t left = 0;
  uint32_t single = 0;
  bool fromSingle = false;

  bool has() {
    while (!left) {
      if (p >= end) return false;
      single = qvtxtTakeChar(&p, end);
      left = translate ? translate(translationId, single, &single, &units) : 1;
      fromSingle = left == 1;
    }
    return true;
  }
  uint32_t take() {
    left--;
    return fromSingle ? single : *units++;
  }
};

// Equal characters have equal weights, so only differing ones are weighed.
template <class Reader, class Weigh>
int32_t compareWalk(const QVCollationEntry* e, Reader& a, Reader& b, Weigh weigh) {
  while (a.has() && b.has()) {
    uint32_t c1 = a.take();
    uint32_t c2 = b.take();
    if (c1 == c2) continue;
    c1 = weigh(c1);
    c2 = weigh(c2);
    if (c1 != c2) return c1 < c2 ? -e->direction : e->direction;
  }
  if (a.has()) return compareTail(e, a, 1);
  if (b.has()) return compareTail(e, b, -1);
  return 0;
}

template <class Reader>
int32_t compareReaders(const QVCollationEntry* e, Reader& a, Reader& b) {
  if (e->weighted) {
    // Weights below the direct count are one array read, kept out of the
    // pair scan so that the compiler holds the table in registers.
    const uint16_t* direct = e->direct;
    uint32_t directCount = e->directCount;
    return compareWalk(e, a, b, [e, direct, directCount](uint32_t c) {
      return c < directCount ? uint32_t(direct[c]) : weightOf(e, c);
    });
  }
  return compareWalk(e, a, b, [](uint32_t c) { return c ? c : 32u; });
}

// Eight ASCII bytes with a-z made upper case: a byte from 'a' to 'z' is one
// whose 0x80 bit is set by adding 0x80 - 'a' and not by adding 0x80 - 'z' - 1
// (no byte carries into the next, all being below 0x80).
inline uint64_t asciiUpper(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  uint64_t atLeastA = x + ones * (0x80 - 'a');
  uint64_t aboveZ = x + ones * (0x80 - 'z' - 1);
  return x - (((atLeastA & ~aboveZ) & ones * 0x80) >> 2);
}

// The number of leading bytes, a multiple of 8 at most n, that are ASCII in
// both names and equal after upper-casing; the walk goes on from there.
size_t equalAsciiUpperPrefix(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if ((x | y) & 0x8080808080808080ull) break;
    if (x != y && asciiUpper(x) != asciiUpper(y)) break;
  }
  return i;
}

const QVCollationEntry* entryFor(const Table* t, int32_t id) {
  if (id >= 0 && uint32_t(id) < t->count && t->slots[id]) return t->slots[id];
  return &kOrdinal;
}

int32_t sign(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// ---- Building entries from rows ----

char firstLetter(const QVTRow* row, int32_t column) {
  auto text = static_cast<const char*>(gCatalogue.qvtColumnValue(row, column));
  if (!text || gCatalogue.qvtColumnLength(row, column) == 0) return 0;
  return text[0];
}

void errorText(int error, char* buffer, size_t size) {
  const char* text = strerror_r(error, buffer, size);
  if (text != buffer) snprintf(buffer, size, "%s", text);
}

// The weight-file path of a row into path (PATH_MAX bytes); false after
// logging why there is none.
bool weightFilePath(const QVTRow* row, char* path) {
  auto name = static_cast<const char*>(gCatalogue.qvtColumnValue(row, 7));
  char copy[QVCOLM_FILE_NAME_MAX + 1];
  if (!qvcolmCheckFileName("collation", name, name ? gCatalogue.qvtColumnLength(row, 7) : 0, copy)) return false;
  const char* folder = QVCommonPath(QVPathCollations);
  if (!folder) {
    qvprPrintf("Could not open %s: %s", copy, "no Collations folder is set");
    return false;
  }
  if (snprintf(path, PATH_MAX, "%s/%s", folder, copy) >= PATH_MAX) {
    qvprPrintf("Improper collation file name: %s", copy);
    return false;
  }
  return true;
}

// Reads the weight file of an EXTERNAL row into e; on any failure logs one
// line and leaves e ordinal.
void qvcolmReadWeightFile(QVCollationEntry* e, const QVTRow* row) {
  e->kind = QVCOLM_ORDINAL;
  char path[PATH_MAX];
  if (!weightFilePath(row, path)) return;
  int fd = ksfOpen(path, 1, 0);
  if (fd < 0) {
    char text[256];
    errorText(errno, text, sizeof text);
    qvprPrintf("Could not open %s: %s", path, text);
    return;
  }
  uint8_t header[kWeightHeaderSize];
  std::vector<uint8_t> pairs;
  bool whole = ksfRead(fd, header, kWeightHeaderSize) == int64_t(kWeightHeaderSize);
  if (whole) {
    pairs.resize(size_t(load_be16(header + 4)) * 4);
    whole = ksfRead(fd, pairs.data(), int64_t(pairs.size())) == int64_t(pairs.size());
  }
  ksfClose(fd);
  if (!whole) {
    qvprPrintf("Improper contents of: %s", path);
    return;
  }
  uint32_t d = load_be16(header), x = load_be16(header + 2), p = load_be16(header + 4);
  if (d + x < p) x = p - d;
  // Count the pairs that go to the overflow room first, and check that they
  // ascend: lookups stop at the first larger character.
  uint32_t over = 0, previous = 0;
  bool ascending = true;
  for (uint32_t i = 0; i < p; i++) {
    uint32_t c = load_be16(&pairs[i * 4]);
    if (c < d) continue;
    if (over++ && c < previous) ascending = false;
    previous = c;
  }
  if (over > x || !ascending) {
    qvprPrintf("Improper contents of: %s", path);
    return;
  }
  e->directCount = uint16_t(d);
  e->overflowCount = uint16_t(x);
  e->pairCount = uint16_t(p);
  e->limit = load_be16(header + 6);
  e->padCharacter = load_be16(header + 8);
  memcpy(e->reserved, header + 10, sizeof e->reserved);
  e->ownsTables = true;
  if (d) {
    e->direct = static_cast<uint16_t*>(QVCommonCalloc(d, sizeof(uint16_t), "QVCollationWeights"));
    for (uint32_t c = 0; c < d; c++) e->direct[c] = uint16_t(c);
  }
  if (x) e->overflow = static_cast<QVCollationPair*>(QVCommonCalloc(x, sizeof(QVCollationPair), "QVCollationPairs"));
  for (uint32_t i = 0; i < p; i++) {
    uint16_t c = load_be16(&pairs[i * 4]), w = load_be16(&pairs[i * 4 + 2]);
    if (c < d)
      e->direct[c] = w;
    else
      e->overflow[e->overflowUsed++] = {c, w};
  }
  e->kind = QVCOLM_WEIGHTS;
  e->weighted = true;
}

QVCollationEntry* qvcolmNewEntry(int32_t id, const QVTRow* row) {
  auto* e = static_cast<QVCollationEntry*>(QVCommonCalloc(1, sizeof(QVCollationEntry), "QVCollationEntry"));
  e->id = id;
  e->direction = 1;
  e->padCharacter = 32;
  e->kind = QVCOLM_ORDINAL;
  switch (firstLetter(row, 6)) {
    case 'E':
      qvcolmReadWeightFile(e, row);
      break;
    case 'T':
      e->kind = QVCOLM_TRANSLATION;
      e->translationId = gCatalogue.qvcatIntColumn(row, 8);
      e->baseId = gCatalogue.qvcatIntColumn(row, 9);
      break;
    case 'R':
      e->kind = QVCOLM_DERIVED;
      e->direction = -1;
      e->baseId = gCatalogue.qvcatIntColumn(row, 9);
      break;
    case 'I':
      e->kind = QVCOLM_DERIVED;
      e->baseId = gCatalogue.qvcatIntColumn(row, 9);
      break;
    default:
      break;
  }
  e->pad = firstLetter(row, 5) == 'N' ? 0 : 1;
  e->declaredKind = e->kind;
  e->declaredDirection = e->direction;
  return e;
}

bool isDerived(const QVCollationEntry* e) {
  return e->declaredKind == QVCOLM_DERIVED || e->declaredKind == QVCOLM_TRANSLATION;
}

// Resolves a derived or translation entry (not yet published) against a
// version: walks the base chain by what each row declared, multiplying the
// directions, keeps the first translation met and ends at an ordinal or
// weight-table collation, whose tables it shares. The walk is bounded by the
// slot count, so a chain that loops ends; report logs a broken chain.
void qvcolmResolveEntry(QVCollationEntry* e, const Table* t, bool report) {
  int32_t direction = e->declaredDirection;
  int32_t translationId = e->declaredKind == QVCOLM_TRANSLATION ? e->translationId : 0;
  bool translated = e->declaredKind == QVCOLM_TRANSLATION;
  int32_t baseId = e->baseId;
  const QVCollationEntry* end = nullptr;
  for (uint32_t steps = 0; steps <= t->count; steps++) {
    if (baseId < 0 || uint32_t(baseId) >= t->count || !t->slots[baseId]) {
      if (report) qvprPrintf("Collation %d: base collation %d does not exist; ordinal order is used", e->id, baseId);
      break;
    }
    const QVCollationEntry* base = t->slots[baseId];
    direction *= base->declaredDirection;
    if (!isDerived(base)) {
      end = base;
      break;
    }
    if (base->declaredKind == QVCOLM_TRANSLATION && !translated) {
      translated = true;
      translationId = base->translationId;
    }
    baseId = base->baseId;
  }
  if (report && !end && baseId >= 0 && uint32_t(baseId) < t->count && t->slots[baseId])
    qvprPrintf("Collation %d: its base collations form a loop; ordinal order is used", e->id);
  e->ownsTables = false;
  e->direct = nullptr;
  e->overflow = nullptr;
  e->overflowUsed = 0;
  e->weighted = false;
  if (!end) {
    e->kind = QVCOLM_ORDINAL;
    e->direction = e->declaredDirection;
    return;
  }
  e->direction = direction;
  if (end->kind == QVCOLM_WEIGHTS) {
    e->directCount = end->directCount;
    e->overflowCount = end->overflowCount;
    e->pairCount = end->pairCount;
    e->limit = end->limit;
    e->padCharacter = end->padCharacter;
    memcpy(e->reserved, end->reserved, sizeof e->reserved);
    e->direct = end->direct;
    e->overflow = end->overflow;
    e->overflowUsed = end->overflowUsed;
    e->weighted = true;
  }
  if (translated) {
    e->kind = QVCOLM_TRANSLATION;
    e->translationId = translationId;
  } else {
    e->kind = end->kind == QVCOLM_WEIGHTS ? QVCOLM_WEIGHTS : QVCOLM_ORDINAL;
  }
}

// A resolved copy of a derived entry for the version t.
QVCollationEntry* resolvedCopy(const QVCollationEntry* declared, const Table* t, bool report) {
  auto* e = static_cast<QVCollationEntry*>(QVCommonMalloc(sizeof(QVCollationEntry), "QVCollationEntry"));
  *e = *declared;
  e->ownsTables = false;
  e->translationId = declared->declaredKind == QVCOLM_TRANSLATION ? declared->translationId : 0;
  qvcolmResolveEntry(e, t, report);
  return e;
}

bool sameOrder(const QVCollationEntry* a, const QVCollationEntry* b) {
  return a->kind == b->kind && a->direction == b->direction && a->translationId == b->translationId &&
         a->direct == b->direct && a->overflow == b->overflow && a->weighted == b->weighted;
}

// An id of a row, or -1 after logging why it cannot be used.
int32_t rowId(const QVTRow* row) {
  int32_t id = gCatalogue.qvcatIntColumn(row, 0);
  if (id < 0 || id > QVCOLM_MAX_ID) {
    qvprPrintf("Collation id %d is out of range; the collation is ignored", id);
    return -1;
  }
  return id;
}

}  // namespace

bool qvcolmCheckFileName(const char* what, const char* name, uint32_t length,
                         char (&copy)[QVCOLM_FILE_NAME_MAX + 1]) {
  bool fits = name && length > 0 && length <= QVCOLM_FILE_NAME_MAX;
  if (fits) {
    memcpy(copy, name, length);
    copy[length] = 0;
  } else {
    snprintf(copy, sizeof copy, "%.*s", int(std::min(length, QVCOLM_FILE_NAME_MAX)), name ? name : "");
  }
  if (!fits || strlen(copy) != length || strchr(copy, '/') || strstr(copy, "..")) {
    qvprPrintf("Improper %s file name: %s", what, copy);
    return false;
  }
  return true;
}

void qvcolmSetCatalogue(const QVCollationCatalogue* catalogue) {
  KSMutexGuard hold(&gMutex);
  gHaveCatalogue = catalogue != nullptr;
  gCatalogue = catalogue ? *catalogue : QVCollationCatalogue{};
}

void qvcolmSetTranslator(const QVCollationTranslator* translator) {
  gTranslate.store(translator ? translator->qvtrnmTranslateChar : nullptr, std::memory_order_release);
}

bool qvcolmInitialize(QVExecuteContext* context) {
  KSMutexGuard hold(&gMutex);
  bool loaded = gTable.load(std::memory_order_relaxed) != nullptr;
  if (!loaded && !gHaveCatalogue) qvprPrintf("Collations are not loaded: no catalogue access is set");
  QVTTable* handle = nullptr;
  if (!loaded && gHaveCatalogue)
    handle = gCatalogue.qvcatOpenTableForRead(context, gCatalogue.collationsTableId(context));
  if (handle) {
    QVCatalogueScan scan{};
    int32_t largest = -1;
    for (const QVTRow* row = gCatalogue.qvtFirstRow(&scan, handle); row; row = gCatalogue.qvtNextRow(&scan))
      largest = std::max(largest, rowId(row));
    Table* t = newTable(uint32_t(largest + 1));
    scan = QVCatalogueScan{};
    for (const QVTRow* row = gCatalogue.qvtFirstRow(&scan, handle); row; row = gCatalogue.qvtNextRow(&scan)) {
      int32_t id = gCatalogue.qvcatIntColumn(row, 0);
      if (id < 0 || id > largest) continue;
      freeEntry(t->slots[id]);
      t->slots[id] = qvcolmNewEntry(id, row);
    }
    // Resolution reads only what the rows declared, so one pass in any
    // order gives every entry its whole chain.
    std::vector<QVCollationEntry*> resolved(t->count);
    for (uint32_t id = 0; id < t->count; id++)
      if (t->slots[id] && isDerived(t->slots[id])) resolved[id] = resolvedCopy(t->slots[id], t, true);
    for (uint32_t id = 0; id < t->count; id++)
      if (resolved[id]) {
        freeEntry(t->slots[id]);
        t->slots[id] = resolved[id];
      }
    gTable.store(t, std::memory_order_release);
    loaded = true;
  }
  return loaded;
}

void qvcolmInstall(QVExecuteContext*, const QVTRow* row) {
  KSMutexGuard hold(&gMutex);
  if (!gHaveCatalogue) {
    qvprPrintf("Collations are not loaded: no catalogue access is set");
    return;
  }
  int32_t id = rowId(row);
  if (id >= 0) {
    Table* old = gTable.load(std::memory_order_relaxed);
    uint32_t oldCount = old ? old->count : 0;
    Table* t = newTable(std::max(oldCount, uint32_t(id) + 1));
    if (old) std::copy(old->slots, old->slots + oldCount, t->slots);
    if (uint32_t(id) < oldCount && old->slots[id]) gRetiredEntries.push_back(old->slots[id]);
    QVCollationEntry* made = qvcolmNewEntry(id, row);
    t->slots[id] = made;
    // Every derived entry is resolved again: its chain may pass through the
    // entry just replaced. Only the new entry's broken chain is logged (the
    // others were logged when they were made).
    std::vector<QVCollationEntry*> resolved(t->count);
    for (uint32_t i = 0; i < t->count; i++)
      if (t->slots[i] && isDerived(t->slots[i])) resolved[i] = resolvedCopy(t->slots[i], t, t->slots[i] == made);
    for (uint32_t i = 0; i < t->count; i++) {
      QVCollationEntry* r = resolved[i];
      if (!r) continue;
      if (t->slots[i] == made) {
        freeEntry(made);
        t->slots[i] = r;
      } else if (sameOrder(r, t->slots[i])) {
        freeEntry(r);
      } else {
        gRetiredEntries.push_back(t->slots[i]);
        t->slots[i] = r;
      }
    }
    gTable.store(t, std::memory_order_release);
    if (old) gRetiredTables.push_back(old);
  }
}

void qvcolmShutdown() {
  KSMutexGuard hold(&gMutex);
  Table* t = gTable.exchange(nullptr, std::memory_order_acq_rel);
  if (t) {
    for (uint32_t i = 0; i < t->count; i++) freeEntry(t->slots[i]);
    QVCommonFree(t);
  }
  for (QVCollationEntry* e : gRetiredEntries) freeEntry(e);
  for (Table* r : gRetiredTables) QVCommonFree(r);
  gRetiredEntries.clear();
  gRetiredTables.clear();
}

uint32_t qvcolmCount() {
  const Table* t = gTable.load(std::memory_order_acquire);
  return t ? t->count : 0;
}

const QVCollationEntry* qvcolmEntry(int32_t id) {
  const Table* t = gTable.load(std::memory_order_acquire);
  return t && id >= 0 && uint32_t(id) < t->count ? t->slots[id] : nullptr;
}

// ---- Comparisons ----

int32_t qvcolmCompareNamesN(const char* name1, size_t length1, const char* name2, size_t length2) {
  if (length1 != length2) return length1 < length2 ? -1 : 1;
  size_t same = equalAsciiUpperPrefix(name1, name2, length1);
  const char *p1 = name1 + same, *e1 = name1 + length1;
  const char *p2 = name2 + same, *e2 = name2 + length2;
  while (p1 < e1) {
    // Equal byte lengths may still hold different numbers of characters.
    if (p2 == e2) return 1;
    uint32_t c1 = qvtxtTakeChar(&p1, e1);
    uint32_t c2 = qvtxtTakeChar(&p2, e2);
    if (c1 == c2) continue;
    c1 = qvtxtToUpper(c1);
    c2 = qvtxtToUpper(c2);
    if (c1 != c2) return c1 < c2 ? -1 : 1;
  }
  return p2 == e2 ? 0 : -1;
}

int32_t qvcolmCompareNames(const char* name1, const char* name2) {
  if (!name1) name1 = "";
  if (!name2) name2 = "";
  return qvcolmCompareNamesN(name1, strlen(name1), name2, strlen(name2));
}

int32_t qvcolmStringCompare(int32_t id, const char* text1, size_t length1, const char* text2, size_t length2) {
  const Table* t = gTable.load(std::memory_order_acquire);
  if (id == QVCOLM_IDENTIFIER_RULE || !t) return qvcolmCompareNamesN(text1, length1, text2, length2);
  if (id == -1 || id == QVCOLM_NULL_ID) id = 0;
  const QVCollationEntry* e = entryFor(t, id);
  if (e->kind == QVCOLM_TRANSLATION) {
    auto translate = gTranslate.load(std::memory_order_acquire);
    TranslatingReader a{text1, text1 + length1, e->translationId, translate};
    TranslatingReader b{text2, text2 + length2, e->translationId, translate};
    return compareReaders(e, a, b);
  }
  size_t same = qvtxtEqualAsciiPrefix(text1, text2, std::min(length1, length2));
  PlainReader a{text1 + same, text1 + length1}, b{text2 + same, text2 + length2};
  return compareReaders(e, a, b);
}

QVCollationCharOrder qvcolmCharOrder(int32_t id) {
  const Table* t = gTable.load(std::memory_order_acquire);
  if (id == QVCOLM_IDENTIFIER_RULE || !t) return {nullptr};
  return {entryFor(t, id == -1 ? 0 : id)};
}

int32_t qvcolmCompareCharInOrder(QVCollationCharOrder order, uint32_t c1, uint32_t c2) {
  const QVCollationEntry* e = order.entry;
  if (!e) return sign(qvtxtToUpper(c1), qvtxtToUpper(c2));
  if (e->kind == QVCOLM_TRANSLATION) {
    c1 = translateOne(e->translationId, c1);
    c2 = translateOne(e->translationId, c2);
  }
  if (e->weighted) {
    c1 = weightOf(e, c1);
    c2 = weightOf(e, c2);
  }
  return sign(c1, c2) * e->direction;
}

int32_t qvcolmCompareChar(int32_t id, uint32_t c1, uint32_t c2) {
  return qvcolmCompareCharIn(qvcolmCharOrder(id), c1, c2);
}

uint32_t qvcolmWeight(int32_t id, uint32_t c) {
  const Table* t = gTable.load(std::memory_order_acquire);
  if (!t) return c;
  if (id == -1) id = 0;
  const QVCollationEntry* e = entryFor(t, id);
  if (e->kind == QVCOLM_TRANSLATION) c = translateOne(e->translationId, c);
  return e->weighted ? weightOf(e, c) : c;
}
