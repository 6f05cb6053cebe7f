// Collations: how two character strings are ordered and compared, for the
// whole server process.
//
// The identifier rule (collation id -2) orders SQL names: by byte length
// first, then character by character after upper-casing, so B < AA and
// abc = ABC. Before the table is loaded every comparison uses it.
//
// The collation table holds one entry per row of the definition-schema table
// COLLATIONS, indexed by the row's id (column 0). An entry is one of
//   ORDINAL      code-point order (kind 0)
//   EXTERNAL     a weight table read from a file of the Collations folder
//                (kind 1; format in docs/formats/collation-weight-file.md)
//   TRANSLATION  a character translation, then the order of its base (kind 2)
//   INHERITED    the order of its base collation
//   REVERSE      the reverse order of its base collation (both kind 4 as
//                built; resolved to kind 0, 1 or 2 with the accumulated
//                direction, at loading and at every install alike).
// A base chain that names no collation or loops is logged and the entry
// orders as ordinal. A translation collation whose base is itself a
// translation collation applies only its own translation.
//
// Threads and memory. The table is published as immutable versions: a
// version (its slot array and every entry it points to) is never changed
// after it is published through one atomic pointer. qvcolmInitialize and
// qvcolmInstall build a new version under the manager's mutex and publish
// it; comparisons take no lock and read whichever version they loaded. A
// replaced version and the entries it alone held are retired, not freed,
// until qvcolmShutdown, when no comparison can run any more. Installs are
// rare (CREATE COLLATION), so what is retired stays small. An entry that
// shares the weight tables of the EXTERNAL entry at the end of its base chain
// does not own them; the owner frees them, and an owner is always either in
// the current version or retired, so a shared table outlives its sharers.
//
// Comparisons never allocate and never fail. qvcolmShutdown must not race
// with comparisons (the server stops its sessions first).
//
// The catalogue (table layer and definition-schema access) is not built
// yet: the program sets its seam below at start-up, tests set it to a fake.
// Without a catalogue the table is not loaded and a line says so. The
// translator seam is filled by the translation manager when it loads
// (qvtrnmInitialize, QVTranslations.h); tests may set a fake. Without a
// translator a translation collation translates nothing and orders as its
// base.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t QVCOLM_IDENTIFIER_RULE = -2;
constexpr int32_t QVCOLM_NULL_ID = 0x7FFFFFFF;  // the catalogue's null integer
// Ids above this are refused (ids are row ids, small and dense).
constexpr int32_t QVCOLM_MAX_ID = 65535;

enum QVCollationKind : int32_t {
  QVCOLM_ORDINAL = 0,
  QVCOLM_WEIGHTS = 1,
  QVCOLM_TRANSLATION = 2,
  QVCOLM_DERIVED = 4,
};

struct QVCollationPair {
  uint16_t character;
  uint16_t weight;
};

struct QVCollationEntry {
  int32_t translationId;  // kind 2: the translation applied first
  int32_t baseId;         // INHERITED, REVERSE, TRANSLATION: the base collation
  int32_t pad;            // 1 PAD SPACE, 0 NO PAD
  int32_t kind;           // QVCollationKind, as resolved
  uint16_t* direct;       // directCount weights, indexed by character
  QVCollationPair* overflow;  // overflowUsed pairs at or above directCount, ascending
  int32_t direction;      // 1, or -1 for a reversed order
  // The weight-file header as read.
  uint16_t directCount;
  uint16_t overflowCount;
  uint16_t pairCount;
  uint16_t limit;         // characters at or above it are their own weight
  uint16_t padCharacter;
  uint8_t reserved[8];
  // Ours: what the row declared, so that resolution can be run again.
  int32_t id;
  int32_t declaredKind;
  int32_t declaredDirection;
  uint16_t overflowUsed;
  bool ownsTables;  // direct and overflow were read for this entry
  bool weighted;    // orders by the weight table (kind 1, or kind 2 over one)
};

// ---- Seams to the neighbours ----

struct QVExecuteContext;
struct QVTRow;    // a stored row of a definition-schema table
struct QVTTable;  // a table handle opened for reading

// A caller-owned cursor of a full table scan. Named apart from the table
// layer's scan record, which this layer cannot see: the program's seam
// functions carry one into the other.
struct QVCatalogueScan {
  QVTTable* table;
  uint32_t nextRowId;
};

// Definition-schema access (table layer and catalogue).
struct QVCollationCatalogue {
  // The id of COLLATIONS among the context database's base tables.
  int32_t (*collationsTableId)(QVExecuteContext* context);
  // NULL after the error has been recorded in the context.
  QVTTable* (*qvcatOpenTableForRead)(QVExecuteContext* context, int32_t tableId);
  const QVTRow* (*qvtFirstRow)(QVCatalogueScan* scan, QVTTable* table);
  const QVTRow* (*qvtNextRow)(QVCatalogueScan* scan);
  // The bytes of a text column (not NUL-terminated) or NULL, and their length.
  const void* (*qvtColumnValue)(const QVTRow* row, int32_t column);
  uint32_t (*qvtColumnLength)(const QVTRow* row, int32_t column);
  // An integer column; QVCOLM_NULL_ID for NULL.
  int32_t (*qvcatIntColumn)(const QVTRow* row, int32_t column);
};

// The translation manager: the replacement of one character under a
// translation. Returns the number of replacement units (0 deletes the
// character); one unit is stored in *single, two or more are at *units,
// which stay valid as long as the translation table does.
struct QVCollationTranslator {
  uint32_t (*qvtrnmTranslateChar)(int32_t translationId, uint32_t c, uint32_t* single, const uint16_t** units);
};

// Both are copied; NULL clears. Set before the table is loaded.
void qvcolmSetCatalogue(const QVCollationCatalogue* catalogue);
void qvcolmSetTranslator(const QVCollationTranslator* translator);

// A file name from a catalogue row (length bytes, not NUL-terminated) into
// copy, NUL-terminated. Such names come from a user's EXTERNAL('...') and are
// only file names: an empty or too long one, or one holding a NUL, "/" or
// "..", is refused with "Improper <what> file name: <name>" logged (the name
// cut to QVCOLM_FILE_NAME_MAX bytes), and false.
constexpr uint32_t QVCOLM_FILE_NAME_MAX = 255;
bool qvcolmCheckFileName(const char* what, const char* name, uint32_t length, char (&copy)[QVCOLM_FILE_NAME_MAX + 1]);

// ---- The manager ----

// Loads the table from COLLATIONS once (a second call does nothing). True
// when a table is loaded after the call.
bool qvcolmInitialize(QVExecuteContext* context);
// Adds or replaces the collation of one COLLATIONS row (after the row is
// written), resolved as at loading; derived collations over it are resolved
// again.
void qvcolmInstall(QVExecuteContext* context, const QVTRow* row);
// Frees every entry, version and table; back to the identifier rule.
void qvcolmShutdown();

// Compares two UTF-8 strings given with their byte lengths: negative, zero
// or positive. Ids -1 and QVCOLM_NULL_ID mean collation 0, -2 the identifier
// rule; an id that names no entry orders as ordinal PAD SPACE.
int32_t qvcolmStringCompare(int32_t id, const char* text1, size_t length1, const char* text2, size_t length2);
// The identifier rule on two NUL-terminated names; NULL counts as "".
// Negative, zero or positive (-1, 0, 1).
int32_t qvcolmCompareNames(const char* name1, const char* name2);
// The identifier rule on two names given with their byte lengths.
int32_t qvcolmCompareNamesN(const char* name1, size_t length1, const char* name2, size_t length2);
// Compares two characters (16-bit values); id -1 means collation 0; -2, and
// every id before loading, compare their upper cases. Under a translation
// collation a character that does not translate to exactly one is compared
// as itself.
int32_t qvcolmCompareChar(int32_t id, uint32_t c1, uint32_t c2);
// Character comparison under one collation, looked up once for a whole
// operation (a LIKE match, a regular-expression search): the entry stays
// valid until qvcolmShutdown even when an install replaces it meanwhile.
struct QVCollationCharOrder {
  const QVCollationEntry* entry;  // NULL: the identifier rule
};
// As qvcolmCompareChar's id.
QVCollationCharOrder qvcolmCharOrder(int32_t id);
int32_t qvcolmCompareCharInOrder(QVCollationCharOrder order, uint32_t c1, uint32_t c2);
inline int32_t qvcolmCompareCharIn(QVCollationCharOrder order, uint32_t c1, uint32_t c2) {
  if (c1 == c2) return 0;
  if (order.entry && order.entry->kind == QVCOLM_ORDINAL) return c1 < c2 ? -order.entry->direction : order.entry->direction;
  return qvcolmCompareCharInOrder(order, c1, c2);
}
// The weight of one character: the character itself unless the collation
// orders by a weight table. Id -1 means collation 0.
uint32_t qvcolmWeight(int32_t id, uint32_t c);

// For inspection: the slot count of the current version (0 when not loaded)
// and the entry at an id (NULL for an empty slot or an id out of range). The
// entry stays valid until qvcolmShutdown.
uint32_t qvcolmCount();
const QVCollationEntry* qvcolmEntry(int32_t id);
