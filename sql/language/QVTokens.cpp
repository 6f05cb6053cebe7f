/*
 * Maps upper-case spellings to keyword token numbers and back. A keyword's number is its index in
 * one spelling array, so number to text is a plain array read, while text to number goes through a
 * hash table derived from that array. The non-reserved flags sit in the same table, which is built
 * on the first lookup or flag query and only read afterwards.
 */
#include "QVTokens.h"

#include <cstring>

namespace {

// The order is part of the interface: the named constants in QVTokens.h, such as QVTK_C = 25, and
// the list of non-reserved numbers below are positions here, so inserting or moving a spelling
// shifts them. The order is not strictly alphabetical (LAST precedes LANGUAGE), so a binary search
// would miss words.
const char* const kKeywords[QVTK_KEYWORD_COUNT] = {
    "ABSOLUTE", "ACTION", "ADA", "ADD", "ALL", "ALLOCATE", "ALTER", "AND", "ANY", "ARE", "AS",
    "ASC", "ASSERTION", "AT", "AUTHORIZATION", "AVG", "BEGIN", "BETWEEN", "BIT", "BIT_LENGTH",
    "BLOB", "BOOLEAN", "BOTH", "BY", "BYTE", "C", "CACHE", "CALL", "CASCADE", "CASCADED", "CASE",
    "CAST", "CATALOG", "CATALOG_NAME", "CHAR", "CHAR_LENGTH", "CHARACTER", "CHARACTER_LENGTH",
    "CHARACTER_SET_CATALOG", "CHARACTER_SET_NAME", "CHARACTER_SET_SCHEMA", "CHECK", "CLASS_ORIGIN",
    "CLOB", "CLOSE", "COALESCE", "COBOL", "COLLATE", "COLLATION", "COLLATION_CATALOG",
    "COLLATION_NAME", "COLLATION_SCHEMA", "COLUMN", "COLUMN_NAME", "COMMAND_FUNCTION", "COMMIT",
    "COMMITTED", "CONDITION_NUMBER", "CONNECT", "CONNECTION", "CONNECTION_NAME", "CONSTRAINT",
    "CONSTRAINT_CATALOG", "CONSTRAINT_NAME", "CONSTRAINT_SCHEMA", "CONSTRAINTS", "CONTINUE",
    "CONVERT", "CORRESPONDING", "COUNT", "CREATE", "CROSS", "CURRENT", "CURRENT_CATALOG",
    "CURRENT_DATE", "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR",
    "CURSOR_NAME", "DATA", "DATE", "DATETIME_INTERVAL_PRECISION", "DATETIME_INTERVAL_CODE", "DAY",
    "DEALLOCATE", "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DEFERRABLE", "DEFERRED", "DELETE",
    "DESC", "DESCRIBE", "DESCRIPTOR", "DIAGNOSTICS", "DISCONNECT", "DISTINCT", "DOMAIN", "DOUBLE",
    "DROP", "DYNAMIC_FUNCTION", "ELSE", "ELSEIF", "END", "END-EXEC", "ESCAPE", "EXCEPT",
    "EXCEPTION", "EXEC", "EXECUTE", "EXISTS", "EXTERNAL", "EXTRACT", "FALSE", "FETCH", "FIRST",
    "FLATTENED", "FLOAT", "FOR", "FOREIGN", "FORTRAN", "FOUND", "FROM", "FULL", "FUNCTION", "GET",
    "GLOBAL", "GO", "GOTO", "GRANT", "GROUP", "HAVING", "HOUR", "IF", "IDENTITY", "IMMEDIATE", "IN",
    "INDEX", "INDICATOR", "INITIALLY", "INNER", "INOUT", "INPUT", "INSENSITIVE", "INSERT", "INT",
    "INTEGER", "INTERSECT", "INTERVAL", "INTO", "IS", "ISOLATION", "JOIN", "KEY", "LAST",
    "LANGUAGE", "LEADING", "LEFT", "LENGTH", "LEVEL", "LIKE", "LOCAL", "LOCKING", "LOWER", "MATCH",
    "MAX", "MESSAGE_LENGTH", "MESSAGE_OCTET_LENGTH", "MESSAGE_TEXT", "MIN", "MINUTE", "MODULE",
    "MONTH", "MORE", "MUMPS", "NAME", "NAMES", "NATIONAL", "NATURAL", "NCHAR", "NEXT", "NO", "NOT",
    "NULL", "NULLABLE", "NULLIF", "NUMBER", "NUMERIC", "OCTET_LENGTH", "OF", "ON", "ONLY", "OPEN",
    "OPTIMISTIC", "OPTION", "OR", "ORDER", "OUT", "OUTER", "OUTPUT", "OVERLAPS", "PAD", "PARTIAL",
    "PASCAL", "PASSWD", "PESSIMISTIC", "PLI", "POSITION", "PRECISION", "PREPARE", "PRESERVE",
    "PRIMARY", "PRIMARY_KEY", "PRIOR", "PRIVILEGES", "PROCEDURE", "PUBLIC", "READ", "REAL",
    "REALISTIC", "REFERENCES", "RELATIVE", "REPEATABLE", "RESTRICT", "RETURN", "RETURNS",
    "RETURNED_LENGTH", "RETURNED_OCTET_LENGTH", "RETURNED_SQL_STATE", "REVOKE", "RIGHT", "ROLLBACK",
    "ROUTINE", "ROW_COUNT", "ROWS", "SCALE", "SCHEMA", "SCHEMA_NAME", "SCROLL", "SECOND", "SECTION",
    "SELECT", "SENSITIVE", "SERIALIZABLE", "SERVER_NAME", "SESSION", "SESSION_USER", "SET", "SIZE",
    "SMALLINT", "SOME", "SPACE", "SPECIFIC", "SQL", "SQLCODE", "SQLERROR", "SQLSTATE",
    "SUBCLASS_ORIGIN", "SUBSTRING", "SUM", "SYSTEM_USER", "TABLE", "TABLE_NAME", "TEMPORARY",
    "THEN", "TIME", "TIMESTAMP", "TIMEZONE_HOUR", "TIMEZONE_MINUTE", "TO", "TRAILING",
    "TRANSACTION", "TRANSLATE", "TRANSLATION", "TRIM", "TRUE", "TYPE", "UNCOMMITTED", "UNION",
    "UNIQUE", "UNKNOWN", "UNNAMED", "UPDATE", "UPPER", "USAGE", "USER", "USING", "VALUE", "VALUES",
    "VARCHAR", "VARYING", "VERSIONED", "VIEW", "WHEN", "WHENEVER", "WHERE", "WHILE", "WITH", "WORK",
    "WRITE", "YEAR", "ZONE",
};

// Indexes into kKeywords, for example 1 is ACTION, 25 is C and 81 is DATA; they must be renumbered
// whenever that array changes.
constexpr uint16_t kNonReserved[] = {1, 20, 25, 81, 82, 118, 156, 157, 158, 161, 178, 189, 210, 251, 256, 279, 290};

// Open addressing over a power of two well above the keyword count keeps
// probe runs short; the table is built once, before first use.
constexpr uint32_t kSlots = 1024;
// Zero cannot mark a free slot because it is the number of ABSOLUTE; this value lies above every
// keyword number.
constexpr uint16_t kEmpty = 0xFFFF;

// 32-bit FNV-1a, relying on unsigned wraparound. Building and lookup must both use it, or stored
// words are not found.
uint32_t hashOf(const char* text, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; i++) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
  return h;
}

struct KeywordTable {
  uint16_t slots[kSlots];
  uint8_t lengths[QVTK_KEYWORD_COUNT];
  bool nonReserved[QVTK_KEYWORD_COUNT];
  KeywordTable() {
    for (uint16_t& s : slots) s = kEmpty;
    for (int k = 0; k < QVTK_KEYWORD_COUNT; k++) {
      size_t n = strlen(kKeywords[k]);
      lengths[k] = static_cast<uint8_t>(n);
      nonReserved[k] = false;
      // The mask keeps the low ten bits as the home slot; a collision moves on to the next free
      // slot, wrapping from 1023 to 0.
      uint32_t slot = hashOf(kKeywords[k], n) & (kSlots - 1);
      while (slots[slot] != kEmpty) slot = (slot + 1) & (kSlots - 1);
      slots[slot] = static_cast<uint16_t>(k);
    }
    for (uint16_t k : kNonReserved) nonReserved[k] = true;
  }
};

// Initialization of a local static is thread-safe in C++, so concurrent first callers wait for one
// finished table and need no lock.
const KeywordTable& table() {
  static const KeywordTable instance;
  return instance;
}

}  // namespace

const char* qvtkKeywordText(uint16_t token) {
  return token < QVTK_KEYWORD_COUNT ? kKeywords[token] : nullptr;
}

// Matching is byte for byte, so the caller must upper-case first: "select" comes back as
// QVTK_IDENTIFIER.
uint16_t qvtkLookupKeyword(const char* upper, size_t length) {
  if (length == 0 || length > QVTK_KEYWORD_MAX_LENGTH) return QVTK_IDENTIFIER;
  const KeywordTable& t = table();
  // The loop needs no bound: 305 keywords in 1024 slots leave free ones, so each probe ends at a
  // match or a free slot.
  for (uint32_t slot = hashOf(upper, length) & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
    uint16_t k = t.slots[slot];
    // Entries are never removed, so a free slot proves the word is absent.
    if (k == kEmpty) return QVTK_IDENTIFIER;
    // Comparing lengths first keeps IN from matching the start of INT and keeps memcmp inside the
    // stored spelling.
    if (t.lengths[k] == length && memcmp(kKeywords[k], upper, length) == 0) return k;
  }
}

int qvtpIsNonReservedKeyword(uint16_t token) {
  // The range test must come first, since tokens such as QVTK_IDENTIFIER (340) would index past
  // the flags.
  return token < QVTK_KEYWORD_COUNT && table().nonReserved[token] ? 1 : 0;
}
