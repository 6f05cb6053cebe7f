// The translation manager. A table version is a count and a slot array in
// one block; versions and entries are made under gMutex and never changed
// after they are published through gTable, which translations load without a
// lock. See the header for when retired versions and entries are freed.
//
// A translation file is outside input: every count is checked against the
// room the header declares before anything is copied, so a refused file
// leaves an identity translation and nothing is read or written past the
// three tables.
#include "QVTranslations.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KSByteOrder.h"
#include "KSFile.h"
#include "KSThread.h"
#include "QVCharacters.h"
#include "QVCommonAlloc.h"
#include "QVCommonDefs.h"
#include "QVExecuteContext.h"
#include "QVPrint.h"
#include "QVTokenParser.h"

namespace {

// One block: this header, then count slots.
struct Table {
  uint32_t count;
  QVTranslationEntry** slots;
};

constexpr size_t kHeaderSize = 20;
// Room for one character written before the capacity is checked: the
// encoder writes at most 4 bytes for what a translation can produce, 6 for
// any value.
constexpr uint32_t kSlack = QVTXT_UTF8_MAX;

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<Table*> gTable{nullptr};
// Under gMutex.
QVTranslationCatalogue gCatalogue{};
bool gHaveCatalogue = false;
std::vector<Table*> gRetiredTables;
std::vector<QVTranslationEntry*> gRetiredEntries;

Table* newTable(uint32_t count) {
  size_t bytes = sizeof(Table) + sizeof(QVTranslationEntry*) * count;
  auto* t = static_cast<Table*>(QVCommonCalloc(1, bytes, "QVTranslationTable"));
  t->count = count;
  t->slots = reinterpret_cast<QVTranslationEntry**>(t + 1);
  return t;
}

void freeEntry(QVTranslationEntry* e) {
  if (!e) return;
  if (e->ownsTables) {
    QVCommonFree(e->direct);
    QVCommonFree(e->overflow);
    QVCommonFree(e->expansion);
  }
  QVCommonFree(e);
}

// ---- Looking up one character ----

const QVTranslationRecord* recordOf(const QVTranslationEntry* e, uint32_t c) {
  if (c < e->directCount) return &e->direct[c];
  // Overflow records are matched on the low 16 bits, which is how a
  // character above U+FFFF (its low surrogate) can have a record at all.
  uint16_t low = uint16_t(c);
  const QVTranslationRecord* first = e->overflow;
  const QVTranslationRecord* last = first + e->overflowUsed;
  const QVTranslationRecord* at = std::lower_bound(
      first, last, low, [](const QVTranslationRecord& r, uint16_t v) { return r.character < v; });
  return at != last && at->character == low ? at : nullptr;
}

const QVTranslationEntry* entryOf(const Table* t, int32_t id) {
  if (!t || id < 0 || uint32_t(id) >= t->count) return nullptr;
  const QVTranslationEntry* e = t->slots[id];
  return e && e->kind == QVTRNM_TABLE ? e : nullptr;
}

// ---- Building entries from rows ----

void errorText(int error, char* buffer, size_t size) {
  const char* text = strerror_r(error, buffer, size);
  if (text != buffer) snprintf(buffer, size, "%s", text);
}

// The translation-file path of a row into path (PATH_MAX bytes); false
// after logging why there is none.
bool translationFilePath(const QVTRow* row, char* path) {
  auto name = static_cast<const char*>(gCatalogue.rows.qvtColumnValue(row, 7));
  char copy[QVCOLM_FILE_NAME_MAX + 1];
  if (!qvcolmCheckFileName("translation", name, name ? gCatalogue.rows.qvtColumnLength(row, 7) : 0, copy))
    return false;
  const char* folder = QVCommonPath(QVPathTranslations);
  if (!folder) {
    qvprPrintf("Could not open: %s: %s", copy, "no Translations folder is set");
    return false;
  }
  if (snprintf(path, PATH_MAX, "%s/%s", folder, copy) >= PATH_MAX) {
    qvprPrintf("Improper translation file name: %s", copy);
    return false;
  }
  return true;
}

// What the records of a file take: the records at or above D, the units
// copied into the expansion table and the units read from the data.
struct RecordNeeds {
  uint64_t overflow = 0;
  uint64_t expansionUnits = 0;
  uint64_t dataUnits = 0;
};

RecordNeeds needsOf(const std::vector<uint8_t>& records, uint32_t d) {
  RecordNeeds n;
  for (size_t at = 0; at < records.size(); at += 4) {
    uint32_t c = load_be16(&records[at]), count = load_be16(&records[at + 2]);
    if (c >= d) n.overflow++;
    if (count >= 2) n.expansionUnits += count;
    n.dataUnits += count;
  }
  return n;
}

// The ASCII fast path of a table entry: which source bytes become exactly
// one ASCII byte, and which.
void fillAscii(QVTranslationEntry* e) {
  memset(e->ascii, QVTRNM_NOT_ASCII, sizeof e->ascii);
  for (uint32_t c = 0; c < 128; c++) {
    const QVTranslationRecord* r = recordOf(e, c);
    if (!r)
      e->ascii[c] = uint8_t(c);
    else if (r->count == 1 && r->value < 0x80)
      e->ascii[c] = uint8_t(r->value);
    else
      e->ascii[c] = QVTRNM_NOT_ASCII;
  }
}

// Reads the translation file of an EXTERNAL row into e; on any failure logs
// one line and leaves e an identity translation.
void qvtrnmReadFile(QVTranslationEntry* e, const QVTRow* row) {
  e->kind = QVTRNM_IDENTITY;
  char path[PATH_MAX];
  if (!translationFilePath(row, path)) return;
  int fd = ksfOpen(path, 1, 0);
  if (fd < 0) {
    char text[256];
    errorText(errno, text, sizeof text);
    qvprPrintf("Could not open: %s: %s", path, text);
    return;
  }
  uint8_t header[kHeaderSize];
  std::vector<uint8_t> records, data;
  uint32_t d = 0, x = 0, p = 0, b = 0, eSize = 0;
  bool whole = ksfRead(fd, header, kHeaderSize) == int64_t(kHeaderSize);
  RecordNeeds needs;
  if (whole) {
    d = load_be16(header);
    x = load_be16(header + 2);
    p = load_be16(header + 4);
    b = load_be32(header + 8);
    eSize = load_be16(header + 12);
    records.resize(size_t(p) * 4);
    whole = ksfRead(fd, records.data(), int64_t(records.size())) == int64_t(records.size());
  }
  if (whole) {
    // The expansion data must be all there (B bytes after the records),
    // and the records may take no more than the header gives them room for.
    needs = needsOf(records, d);
    int64_t size = ksfFileSize(fd);
    whole = size >= int64_t(kHeaderSize) + int64_t(records.size()) + int64_t(b) && needs.overflow <= x &&
            needs.expansionUnits <= eSize / 2 && needs.dataUnits * 2 <= b;
  }
  if (whole) {
    data.resize(size_t(needs.dataUnits) * 2);
    whole = ksfRead(fd, data.data(), int64_t(data.size())) == int64_t(data.size());
  }
  ksfClose(fd);
  if (!whole) {
    qvprPrintf("Improper contents of: %s", path);
    return;
  }
  e->directCount = uint16_t(d);
  e->overflowCount = uint16_t(x);
  e->recordCount = uint16_t(p);
  e->reserved0 = load_be16(header + 6);
  e->expansionLength = b;
  e->expansionSize = uint16_t(eSize);
  memcpy(e->reserved, header + 14, sizeof e->reserved);
  e->ownsTables = true;
  if (eSize / 2)
    e->expansion = static_cast<uint16_t*>(QVCommonCalloc(eSize / 2, sizeof(uint16_t), "QVTranslationExpansion"));
  if (d) {
    e->direct = static_cast<QVTranslationRecord*>(QVCommonCalloc(d, sizeof(QVTranslationRecord), "QVTranslationDirect"));
    for (uint32_t c = 0; c < d; c++) e->direct[c] = {uint16_t(c), 1, uint16_t(c)};
  }
  if (needs.overflow)
    e->overflow = static_cast<QVTranslationRecord*>(
        QVCommonCalloc(needs.overflow, sizeof(QVTranslationRecord), "QVTranslationOverflow"));
  uint32_t unit = 0, index = 0;
  for (uint32_t i = 0; i < p; i++) {
    uint16_t c = load_be16(&records[i * 4]), count = load_be16(&records[i * 4 + 2]);
    QVTranslationRecord* r = c < d ? &e->direct[c] : &e->overflow[e->overflowUsed++];
    r->character = c;
    r->count = count;
    if (count == 1) {
      r->value = load_be16(&data[size_t(unit++) * 2]);
      continue;
    }
    r->value = uint16_t(index);
    for (uint32_t k = 0; k < count; k++) e->expansion[index++] = load_be16(&data[size_t(unit++) * 2]);
  }
  std::stable_sort(e->overflow, e->overflow + e->overflowUsed,
                   [](const QVTranslationRecord& l, const QVTranslationRecord& r) { return l.character < r.character; });
  e->kind = QVTRNM_TABLE;
  fillAscii(e);
}

// The kind a row declares: a first letter "E" is EXTERNAL, else a second
// letter "D" IDENTITY, anything else INHERITED.
int32_t declaredKindOf(const QVTRow* row) {
  auto text = static_cast<const char*>(gCatalogue.rows.qvtColumnValue(row, 6));
  uint32_t length = text ? gCatalogue.rows.qvtColumnLength(row, 6) : 0;
  if (length >= 1 && text[0] == 'E') return QVTRNM_TABLE;
  if (length >= 2 && text[1] == 'D') return QVTRNM_IDENTITY;
  return QVTRNM_INHERITED;
}

QVTranslationEntry* qvtrnmNewEntry(int32_t id, const QVTRow* row) {
  auto* e = static_cast<QVTranslationEntry*>(QVCommonCalloc(1, sizeof(QVTranslationEntry), "QVTranslationEntry"));
  e->id = id;
  e->declaredKind = declaredKindOf(row);
  e->kind = QVTRNM_IDENTITY;
  if (e->declaredKind == QVTRNM_TABLE) qvtrnmReadFile(e, row);
  if (e->declaredKind == QVTRNM_INHERITED) {
    e->kind = QVTRNM_INHERITED;
    e->baseId = gCatalogue.rows.qvcatIntColumn(row, 8);
  }
  return e;
}

// A resolved copy of an INHERITED entry for the version t: the base chain is
// followed by what each row declared and ends at an identity or table entry,
// whose tables the copy shares. The walk is bounded by the slot count, so a
// chain that loops ends; report logs a broken chain.
QVTranslationEntry* resolvedCopy(const QVTranslationEntry* declared, const Table* t, bool report) {
  auto* e = static_cast<QVTranslationEntry*>(QVCommonCalloc(1, sizeof(QVTranslationEntry), "QVTranslationEntry"));
  e->id = declared->id;
  e->declaredKind = declared->declaredKind;
  e->baseId = declared->baseId;
  e->kind = QVTRNM_IDENTITY;
  int32_t baseId = declared->baseId;
  const QVTranslationEntry* end = nullptr;
  for (uint32_t steps = 0; steps <= t->count; steps++) {
    if (baseId < 0 || uint32_t(baseId) >= t->count || !t->slots[baseId]) {
      if (report) qvprPrintf("Translation %d: base translation %d does not exist; identity is used", e->id, baseId);
      break;
    }
    const QVTranslationEntry* base = t->slots[baseId];
    if (base->declaredKind != QVTRNM_INHERITED) {
      end = base;
      break;
    }
    baseId = base->baseId;
  }
  if (report && !end && baseId >= 0 && uint32_t(baseId) < t->count && t->slots[baseId])
    qvprPrintf("Translation %d: its base translations form a loop; identity is used", e->id);
  if (end && end->kind == QVTRNM_TABLE) {
    e->kind = QVTRNM_TABLE;
    e->direct = end->direct;
    e->overflow = end->overflow;
    e->expansion = end->expansion;
    e->directCount = end->directCount;
    e->overflowCount = end->overflowCount;
    e->recordCount = end->recordCount;
    e->reserved0 = end->reserved0;
    e->expansionLength = end->expansionLength;
    e->expansionSize = end->expansionSize;
    memcpy(e->reserved, end->reserved, sizeof e->reserved);
    e->overflowUsed = end->overflowUsed;
    memcpy(e->ascii, end->ascii, sizeof e->ascii);
  }
  return e;
}

bool sameMapping(const QVTranslationEntry* a, const QVTranslationEntry* b) {
  return a->kind == b->kind && a->direct == b->direct && a->overflow == b->overflow && a->expansion == b->expansion;
}

// Replaces every INHERITED entry of t by its resolved copy; replaced entries
// that an older version may still hold go to retired (or are freed when
// retired is null: t was never published). Only the chain of logFor is
// logged, or every chain when logFor is null.
void resolveAll(Table* t, std::vector<QVTranslationEntry*>* retired, const QVTranslationEntry* logFor) {
  std::vector<QVTranslationEntry*> resolved(t->count);
  for (uint32_t i = 0; i < t->count; i++) {
    const QVTranslationEntry* e = t->slots[i];
    if (e && e->declaredKind == QVTRNM_INHERITED) resolved[i] = resolvedCopy(e, t, !logFor || e == logFor);
  }
  for (uint32_t i = 0; i < t->count; i++) {
    QVTranslationEntry* r = resolved[i];
    if (!r) continue;
    if (!retired || t->slots[i] == logFor) {
      freeEntry(t->slots[i]);
      t->slots[i] = r;
    } else if (sameMapping(r, t->slots[i])) {
      freeEntry(r);
    } else {
      retired->push_back(t->slots[i]);
      t->slots[i] = r;
    }
  }
}

// An id of a row, or -1 after logging why it cannot be used.
int32_t rowId(const QVTRow* row) {
  int32_t id = gCatalogue.rows.qvcatIntColumn(row, 0);
  if (id < 0 || id > QVTRNM_MAX_ID) {
    qvprPrintf("Translation id %d is out of range; the translation is ignored", id);
    return -1;
  }
  return id;
}

const QVCollationTranslator kCollationTranslator = {qvtrnmTranslateChar};

// ---- Writing translated text ----

// Writes the run of at most n bytes from p that stay one ASCII byte each
// (map as QVTranslationEntry::ascii) to out, which has room for n; returns
// the run's length. Such bytes need no record and no capacity check; eight
// are mapped at a time.
size_t mapAsciiRun(const uint8_t* map, const char* p, size_t n, char* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Each byte stored as it is mapped: no chain of shifts between them.
    uint8_t any = 0;
    for (int k = 0; k < 8; k++) {
      uint8_t m = map[static_cast<unsigned char>(p[i + k])];
      out[i + k] = char(m);
      any |= m;
    }
    if (any & 0x80) {
      while (map[static_cast<unsigned char>(p[i])] != QVTRNM_NOT_ASCII) i++;
      return i;
    }
  }
  for (; i < n; i++) {
    uint8_t m = map[static_cast<unsigned char>(p[i])];
    if (m == QVTRNM_NOT_ASCII) break;
    out[i] = char(m);
  }
  return i;
}

// The output of one translation: a zone buffer of capacity bytes plus the
// slack, doubled (into a new zone buffer) when a character took it past
// capacity.
struct Output {
  QVTokenParser* parser;
  char* start;
  char* out;
  uint32_t capacity;

  bool room() {
    size_t written = size_t(out - start);
    if (written <= capacity) return true;
    // A short text may take more than twice its capacity in one character.
    uint64_t bigger = uint64_t(capacity) * 2;
    while (bigger < written) bigger *= 2;
    if (bigger > QVTRNM_MAX_TEXT) return false;
    char* moved = qvszAlloc(parser, uint32_t(bigger) + kSlack);
    memcpy(moved, start, written);
    start = moved;
    out = moved + written;
    capacity = uint32_t(bigger);
    return true;
  }
  bool put(uint32_t c) {
    if (c < 0x80)
      *out++ = char(c);
    else
      qvtxtUtf8Encode(c, &out);
    return room();
  }
  // Expansion units; a high surrogate followed by a low one is one
  // character above U+FFFF and is written as its 4-byte form.
  bool putUnits(const uint16_t* units, uint32_t count) {
    for (uint32_t k = 0; k < count; k++) {
      uint32_t c = units[k];
      if (k + 1 < count && c - 0xD800 < 0x400 && uint32_t(units[k + 1]) - 0xDC00 < 0x400) c = c << 16 | units[++k];
      if (!put(c)) return false;
    }
    return true;
  }
};

}  // namespace

void qvtrnmSetCatalogue(const QVTranslationCatalogue* catalogue) {
  KSMutexGuard hold(&gMutex);
  gHaveCatalogue = catalogue != nullptr;
  gCatalogue = catalogue ? *catalogue : QVTranslationCatalogue{};
}

bool qvtrnmInitialize(QVExecuteContext* context) {
  qvcolmSetTranslator(&kCollationTranslator);
  KSMutexGuard hold(&gMutex);
  bool loaded = gTable.load(std::memory_order_relaxed) != nullptr;
  if (!loaded && !gHaveCatalogue) qvprPrintf("Translations are not loaded: no catalogue access is set");
  QVTTable* handle = nullptr;
  if (!loaded && gHaveCatalogue)
    handle = gCatalogue.rows.qvcatOpenTableForRead(context, gCatalogue.translationsTableId(context));
  if (handle) {
    QVCatalogueScan scan{};
    int32_t largest = -1;
    for (const QVTRow* row = gCatalogue.rows.qvtFirstRow(&scan, handle); row; row = gCatalogue.rows.qvtNextRow(&scan))
      largest = std::max(largest, rowId(row));
    Table* t = newTable(uint32_t(largest + 1));
    scan = QVCatalogueScan{};
    for (const QVTRow* row = gCatalogue.rows.qvtFirstRow(&scan, handle); row; row = gCatalogue.rows.qvtNextRow(&scan)) {
      int32_t id = gCatalogue.rows.qvcatIntColumn(row, 0);
      if (id < 0 || id > largest) continue;
      freeEntry(t->slots[id]);
      t->slots[id] = qvtrnmNewEntry(id, row);
    }
    resolveAll(t, nullptr, nullptr);
    gTable.store(t, std::memory_order_release);
    loaded = true;
  }
  return loaded;
}

void qvtrnmInstall(QVExecuteContext*, const QVTRow* row) {
  KSMutexGuard hold(&gMutex);
  if (!gHaveCatalogue) {
    qvprPrintf("Translations are not loaded: no catalogue access is set");
    return;
  }
  int32_t id = rowId(row);
  if (id < 0) return;
  Table* old = gTable.load(std::memory_order_relaxed);
  uint32_t oldCount = old ? old->count : 0;
  Table* t = newTable(std::max(oldCount, uint32_t(id) + 1));
  if (old) std::copy(old->slots, old->slots + oldCount, t->slots);
  if (uint32_t(id) < oldCount && old->slots[id]) gRetiredEntries.push_back(old->slots[id]);
  QVTranslationEntry* made = qvtrnmNewEntry(id, row);
  t->slots[id] = made;
  // Every INHERITED entry is resolved again: its chain may pass through the
  // entry just replaced.
  resolveAll(t, &gRetiredEntries, made);
  gTable.store(t, std::memory_order_release);
  if (old) gRetiredTables.push_back(old);
}

void qvtrnmShutdown() {
  KSMutexGuard hold(&gMutex);
  Table* t = gTable.exchange(nullptr, std::memory_order_acq_rel);
  if (t) {
    for (uint32_t i = 0; i < t->count; i++) freeEntry(t->slots[i]);
    QVCommonFree(t);
  }
  for (QVTranslationEntry* e : gRetiredEntries) freeEntry(e);
  for (Table* r : gRetiredTables) QVCommonFree(r);
  gRetiredEntries.clear();
  gRetiredTables.clear();
}

uint32_t qvtrnmCount() {
  const Table* t = gTable.load(std::memory_order_acquire);
  return t ? t->count : 0;
}

const QVTranslationEntry* qvtrnmEntry(int32_t id) {
  const Table* t = gTable.load(std::memory_order_acquire);
  return t && id >= 0 && uint32_t(id) < t->count ? t->slots[id] : nullptr;
}

uint32_t qvtrnmTranslateChar(int32_t translationId, uint32_t c, uint32_t* single, const uint16_t** units) {
  const QVTranslationEntry* e = entryOf(gTable.load(std::memory_order_acquire), translationId);
  const QVTranslationRecord* r = e ? recordOf(e, c) : nullptr;
  if (!r) {
    *single = c;
    return 1;
  }
  if (r->count == 1)
    *single = r->value;
  else if (r->count)
    *units = e->expansion + r->value;
  return r->count;
}

bool qvtrnmTranslate(QVExecuteContext* context, int32_t id, const char** chars, uint32_t* length) {
  if (id == QVTRNM_NULL_ID || !*chars || *length == 0) return true;
  const QVTranslationEntry* e = entryOf(gTable.load(std::memory_order_acquire), id);
  if (!e) return true;
  if (*length > QVTRNM_MAX_TEXT) return false;
  uint64_t capacity = *length;
  if (e->expansionSize) capacity = std::min<uint64_t>(capacity * 2, QVTRNM_MAX_TEXT);
  if (!context->tokenParser) context->tokenParser = qvtpAllocTokenParser(context);
  Output o{context->tokenParser, nullptr, nullptr, uint32_t(capacity)};
  o.start = o.out = qvszAlloc(o.parser, o.capacity + kSlack);
  const char* p = *chars;
  const char* end = p + *length;
  while (p < end) {
    size_t n = mapAsciiRun(e->ascii, p, std::min<size_t>(size_t(end - p), size_t(o.start + o.capacity - o.out)), o.out);
    p += n;
    o.out += n;
    if (p == end) break;
    uint32_t c = qvtxtTakeChar(&p, end);
    const QVTranslationRecord* r = recordOf(e, c);
    bool fits = !r             ? o.put(c)
                : r->count == 1 ? o.put(r->value)
                                : o.putUnits(e->expansion + r->value, r->count);
    if (!fits) return false;
  }
  *chars = o.start;
  *length = uint32_t(o.out - o.start);
  return true;
}
