// Character translations: for the whole server process, every translation
// defined in the database, mapping each source character to zero, one or
// several replacement characters. TRANSLATE, LOWER and UPPER apply them to a
// value's text; translation collations apply them one character at a time
// through the collation manager's translator seam (qvtrnmTranslateChar).
//
// The translation table holds one entry per row of the definition-schema
// table TRANSLATIONS, indexed by the row's id (column 0); id
// QVTRNM_NULL_ID means no translation. An entry is one of
//   IDENTITY   every character maps to itself (kind 0)
//   EXTERNAL   records read from a file of the Translations folder (kind 1;
//              format in docs/formats/translation-file.md)
//   INHERITED  the mapping of its base translation (kind 2 as built;
//              resolved to kind 0 or 1, at loading and at every install
//              alike, so an entry installed at run time translates exactly
//              as after a reload).
// A file that cannot be opened, or that is refused, is logged and leaves an
// identity translation; a base chain that names nothing or loops is logged
// and leaves an identity translation.
//
// Threads and memory: as the collation table. The table is published as
// immutable versions through one atomic pointer; qvtrnmInitialize and
// qvtrnmInstall build a new version under the manager's mutex and publish
// it; translations take no lock and read whichever version they loaded. A
// replaced version, and the entries only it held, are retired and freed by
// qvtrnmShutdown, when no translation can run any more (the server stops its
// sessions first). An INHERITED entry shares the three tables of the EXTERNAL
// entry at the end of its chain and does not own them; the owner frees them,
// and an owner is always in the current version or retired, so shared tables
// outlive their sharers. Replacement units handed out by qvtrnmTranslateChar
// therefore stay valid until qvtrnmShutdown.
//
// The catalogue is not built yet: the program sets the rows seam below at
// start-up and tests set it to a fake. Without it the table is not loaded, a
// line says so, and every translation is identity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVCollations.h"

constexpr int32_t QVTRNM_NULL_ID = 0x7FFFFFFF;  // the catalogue's null integer: no translation
// Ids above this are refused (ids are row ids, small and dense).
constexpr int32_t QVTRNM_MAX_ID = 65535;
// The longest translated text, in bytes. A translation that would write more
// leaves the value unchanged and reports it (qvtrnmTranslate).
constexpr uint32_t QVTRNM_MAX_TEXT = uint32_t{1} << 30;

enum QVTranslationKind : int32_t {
  QVTRNM_IDENTITY = 0,
  QVTRNM_TABLE = 1,
  QVTRNM_INHERITED = 2,
};

// Count 1: value is the replacement character. Any other count: value is the
// index in the expansion table of the first of count units (0 deletes).
struct QVTranslationRecord {
  uint16_t character;
  uint16_t count;
  uint16_t value;
};

// Marks an ASCII byte that the fast path cannot write as one byte.
constexpr uint8_t QVTRNM_NOT_ASCII = 0xFF;

struct QVTranslationEntry {
  int32_t kind;                      // QVTranslationKind, as resolved
  QVTranslationRecord* direct;       // directCount records, indexed by source character
  QVTranslationRecord* overflow;     // overflowUsed records at or above directCount
  uint16_t* expansion;               // expansionSize / 2 units
  int32_t baseId;                    // INHERITED: the translation named by column 8
  // The translation-file header as read.
  uint16_t directCount;
  uint16_t overflowCount;
  uint16_t recordCount;
  uint16_t reserved0;
  uint32_t expansionLength;          // B: bytes of expansion data in the file
  uint16_t expansionSize;            // E: non-zero also means text may grow
  uint8_t reserved[6];
  // Ours.
  int32_t id;
  int32_t declaredKind;              // what the row declared, for resolving again
  // The overflow records actually filled, sorted by source character (file
  // order among equal ones), so a lookup finds the first of the file's.
  uint16_t overflowUsed;
  bool ownsTables;                   // direct, overflow and expansion were read for this entry
  // For each source byte, its output when it is an ASCII character that
  // becomes exactly one ASCII character, else QVTRNM_NOT_ASCII (so for
  // every byte from 0x80). Kind 1 only.
  uint8_t ascii[256];
};

// ---- Seam to the catalogue ----

// Definition-schema access for TRANSLATIONS rows: the table's id, and the
// row access of the collation manager's seam (whose collationsTableId is not
// used here), so that the program fills both from the same functions.
struct QVTranslationCatalogue {
  // The id of TRANSLATIONS among the context database's base tables.
  int32_t (*translationsTableId)(QVExecuteContext* context);
  QVCollationCatalogue rows;
};

// Copied; NULL clears. Set before the table is loaded.
void qvtrnmSetCatalogue(const QVTranslationCatalogue* catalogue);

// ---- The manager ----

// Loads the table from TRANSLATIONS once (a second call does nothing), and
// gives the collation manager its translator (qvtrnmTranslateChar); called
// when the database is opened, before the collations are loaded. True when a
// table is loaded after the call.
bool qvtrnmInitialize(QVExecuteContext* context);
// Adds or replaces the translation of one TRANSLATIONS row (after the row is
// written), resolved as at loading; INHERITED entries over it are resolved
// again.
void qvtrnmInstall(QVExecuteContext* context, const QVTRow* row);
// Frees every entry, version and table; every translation is identity after.
void qvtrnmShutdown();

// Translates the character data of a value in place: *chars and *length (the
// value record's character-data pointer and byte length; the record belongs
// to statement execution, which is not built yet, so its two fields are
// passed) are replaced by the translated text. Statement execution knows
// this operation as qvtrmTranslateText. Id QVTRNM_NULL_ID, an identity translation, an id that
// names none, and an empty value leave both untouched.
//
// The translated text lives in the string zones of the context's token
// parser (made here when the context has none): it stays valid only until
// the context's next request is tokenized. A result that outlives the
// request (an open cursor, a fetch handle) must copy it.
//
// False, with the value untouched, when the text would grow beyond
// QVTRNM_MAX_TEXT bytes; the caller reports it. Runs on the context's thread,
// without a lock on the table.
bool qvtrnmTranslate(QVExecuteContext* context, int32_t id, const char** chars, uint32_t* length);

// The replacement of one character under a translation, for translation
// collations (the collation manager's QVCollationTranslator seam): the number
// of replacement units (0 deletes the character); one unit is stored in
// *single, two or more are at *units. Characters without a record, and every
// character under an identity translation or an id that names none, give 1
// and themselves. Any thread, no lock.
uint32_t qvtrnmTranslateChar(int32_t translationId, uint32_t c, uint32_t* single, const uint16_t** units);

// For inspection: the slot count of the current version (0 when not loaded)
// and the entry at an id (NULL for an empty slot or an id out of range). The
// entry stays valid until qvtrnmShutdown.
uint32_t qvtrnmCount();
const QVTranslationEntry* qvtrnmEntry(int32_t id);
