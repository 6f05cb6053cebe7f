// Regular expressions over UTF-8 text under a collation: the POSIX interface
// (compile, match, error text, free) for the extended grammar, as full-text
// indexing uses it on client patterns.
//
// qvregcomp turns a pattern into a flat program of operators whose operands
// are characters, set indexes, group numbers or distances counted in
// operators; qvregexec simulates that program with sets of active states
// (QVRegexMatch.cpp states the algorithm and its bounds). Literals compare
// under the program's collation; a bracket expression is a set of collation
// weights. Line and word boundaries reach the program as pseudo-characters of
// the Private Use Area, and every character from U+E000 to U+F8FF is a
// non-character that "." and bracket expressions never match.
//
// Not supported: basic syntax, case-insensitive matching (REG_ICASE),
// back-references and multi-character collating elements. Asking for basic
// syntax or REG_ICASE answers REG_INVARG.
//
// Patterns come from clients, so everything a pattern can make grow is
// bounded before it is allocated: the program holds at most
// QVREG_MAX_STATES operators, a program at most QVREG_MAX_SETS distinct
// sets, groups nest at most QVREG_MAX_NESTING deep. Beyond them compiling
// answers REG_ESPACE.
//
// Memory comes from the default zone. A compiled program is read-only while
// it is matched: any number of threads may match against one program at
// once; compiling and freeing a record are the caller's to order.
#pragma once

#include <cstddef>
#include <cstdint>

// The C library's <regex.h>, which test frameworks include too, defines
// these same names as macros with other values. It is included once here and
// its macros are taken back, so that every file that sees this header sees
// one meaning of each name, whatever it includes after.
#include <regex.h>
#undef REG_EXTENDED
#undef REG_ICASE
#undef REG_NOSUB
#undef REG_NEWLINE
#undef REG_NOTBOL
#undef REG_NOTEOL
#undef REG_NOMATCH
#undef REG_BADPAT
#undef REG_ECOLLATE
#undef REG_ECTYPE
#undef REG_EESCAPE
#undef REG_ESUBREG
#undef REG_EBRACK
#undef REG_EPAREN
#undef REG_EBRACE
#undef REG_BADBR
#undef REG_ERANGE
#undef REG_ESPACE
#undef REG_BADRPT

// ---- Compile flags ----
constexpr int32_t REG_EXTENDED = 1;
constexpr int32_t REG_ICASE = 2;  // refused
constexpr int32_t REG_NOSUB = 4;
constexpr int32_t REG_NEWLINE = 8;
constexpr int32_t REG_LITERAL = 0x10;      // the whole pattern is literal text
constexpr int32_t REG_PATTERN_END = 0x20;  // the pattern ends at re_endp, not at a NUL
constexpr int32_t QVREG_IGNORED_FLAG = 0x80;

// ---- Match flags ----
constexpr int32_t REG_NOTBOL = 1;
constexpr int32_t REG_NOTEOL = 2;
// The subject is the byte range of match record 0; offsets still count from
// the subject pointer.
constexpr int32_t REG_SUBJECT_RANGE = 4;

// ---- Result and error codes ----
constexpr int32_t REG_NOMATCH = 1;
constexpr int32_t REG_BADPAT = 2;
constexpr int32_t REG_ECOLLATE = 3;
constexpr int32_t REG_ECTYPE = 4;
constexpr int32_t REG_EESCAPE = 5;
constexpr int32_t REG_ESUBREG = 6;
constexpr int32_t REG_EBRACK = 7;
constexpr int32_t REG_EPAREN = 8;
constexpr int32_t REG_EBRACE = 9;
constexpr int32_t REG_BADBR = 10;
constexpr int32_t REG_ERANGE = 11;
constexpr int32_t REG_ESPACE = 12;
constexpr int32_t REG_BADRPT = 13;
constexpr int32_t REG_EMPTY = 14;
constexpr int32_t REG_ASSERT = 15;
constexpr int32_t REG_INVARG = 16;
// qvregerror: the code of the error named by re_endp; or, added to a code,
// the error's name instead of its text.
constexpr int32_t REG_ATOI = 255;
constexpr int32_t REG_ITOA = 0x100;

// ---- Operators ----
enum QVRegexOpcode : uint32_t {
  RX_END = 1,             // start and end of the program
  RX_CHAR = 2,            // one character equal to the operand under the collation
  RX_BOL = 3,             // at a line start
  RX_EOL = 4,             // at a line end
  RX_ANY = 5,             // any character that is not a non-character
  RX_ANYOF = 6,           // a character whose weight is in set <operand>
  RX_BACKREF_START = 7,   // never produced
  RX_BACKREF_END = 8,     // never produced
  RX_PLUS_START = 9,      // distance to its RX_PLUS_END
  RX_PLUS_END = 10,       // distance back to its RX_PLUS_START
  RX_OPT_START = 11,      // distance to its RX_OPT_END
  RX_OPT_END = 12,        // distance back to its RX_OPT_START
  RX_GROUP_START = 13,    // group number
  RX_GROUP_END = 14,      // group number
  RX_ALT_START = 15,      // distance to the first RX_ALT_NEXT
  RX_ALT_BACK = 16,       // distance back to the previous RX_ALT_BACK or RX_ALT_START
  RX_ALT_NEXT = 17,       // distance to the next RX_ALT_NEXT or the RX_ALT_END
  RX_ALT_END = 18,        // distance back to the last RX_ALT_BACK
  RX_WORD_START = 19,
  RX_WORD_END = 20,
};

// ---- Pseudo-characters fed between subject characters ----
constexpr uint32_t RX_OUT = 0xE000;  // before the subject or after its end
constexpr uint32_t RX_AT_BOL = 0xE001;
constexpr uint32_t RX_AT_EOL = 0xE002;
constexpr uint32_t RX_AT_BOLEOL = 0xE003;
constexpr uint32_t RX_NOTHING = 0xE004;
constexpr uint32_t RX_AT_BOW = 0xE005;
constexpr uint32_t RX_AT_EOW = 0xE006;
constexpr uint32_t QVREG_NONCHAR_FIRST = 0xE000;
constexpr uint32_t QVREG_NONCHAR_LAST = 0xF8FF;
inline bool qvregIsNonCharacter(uint32_t c) { return c - QVREG_NONCHAR_FIRST <= QVREG_NONCHAR_LAST - QVREG_NONCHAR_FIRST; }

// ---- Bounds ----
constexpr uint32_t QVREG_MAX_STATES = 4096;
constexpr uint32_t QVREG_MAX_SETS = 64;
constexpr uint32_t QVREG_MAX_NESTING = 200;
constexpr uint32_t QVREG_SET_SIZE = 65536;
constexpr uint32_t QVREG_SETS_PER_COLUMN = 8;
// Programs of at most this many operators keep a state set in one word.
constexpr uint32_t QVREG_SMALL_STATES = 32;
// Programs of at most this many operators step from precomputed closures.
constexpr uint32_t QVREG_CLOSURE_STATES = 64;

constexpr uint32_t QVREG_MAGIC = 0xF265;
constexpr uint32_t QVREG_PROGRAM_MAGIC = 0xD245;

// QVRegexProgram inner flags.
constexpr uint32_t QVREG_USES_BOL = 1;
constexpr uint32_t QVREG_USES_EOL = 2;
constexpr uint32_t QVREG_INCONSISTENT = 4;

struct QVRegexOp {
  uint32_t opcode;  // QVRegexOpcode
  uint32_t operand;
};

// One bracket expression: eight sets share one column of bits; byte w of
// the column stands for weight w. A set spans all 65,536 weights, but its
// column lists only the program's columnLength first ones: a weight beyond
// them has no bit. The set holds weight w when the set's mask bit at w is
// set, or, for an inverted set, when it is clear or absent; an inverted set
// also holds every character above U+FFFF.
struct QVRegexSet {
  uint8_t* column;
  uint8_t mask;
  uint16_t hash;  // sum of the listed weights, to find identical sets
  bool inverted;
  uint32_t multiCount;  // multi-character elements: always none
  void* multi;
};

struct QVRegexProgram {
  uint32_t magic;  // QVREG_PROGRAM_MAGIC
  QVRegexOp* ops;
  uint32_t setSize;  // QVREG_SET_SIZE
  uint32_t setCount;
  QVRegexSet* sets;
  uint8_t* setBits;  // setCount rounded up to columns, columnLength bytes each
  uint32_t flags;    // compile flags without QVREG_IGNORED_FLAG
  uint32_t stateCount;
  uint32_t firstState;  // the leading RX_END
  uint32_t lastState;   // the trailing RX_END
  uint32_t innerFlags;  // QVREG_USES_BOL, QVREG_USES_EOL, QVREG_INCONSISTENT
  uint32_t bolCount;
  uint32_t eolCount;
  uint32_t* required;  // characters every match contains, or NULL
  uint32_t requiredLength;
  uint32_t subexpressionCount;
  uint32_t backrefs;  // always 0
  uint32_t plusNesting;
  int32_t collationId;
  // Ours: whether the program has word-boundary operators, so that a match
  // looks at word characters only when it needs them; the bytes of a column
  // (a power of two from 128 to 65,536, so that short sets cost little to
  // build).
  bool usesWords;
  uint32_t columnLength;
  // Ours: a match that can start only at the range start (the program opens
  // with "^" and lines are not split at newlines).
  bool anchored;
  // Ours: for a program without boundaries, the ASCII characters a match can
  // start with (bit c of the two words); under ordinal order the first pass
  // skips every other ASCII character while no match is under way.
  bool startKnown;
  uint64_t startCharacters[2];
  // Ours: for a program of at most QVREG_CLOSURE_STATES operators, the
  // states each state reaches by empty moves (itself included) and the
  // operators that take a character or a boundary, so that a step over the
  // whole program visits only those.
  bool closuresKnown;
  uint64_t takers;
  uint64_t closures[QVREG_CLOSURE_STATES];
};

struct qvregex_t {
  uint32_t re_magic;  // QVREG_MAGIC while compiled, 0 after freeing
  uint32_t re_nsub;   // parenthesised groups
  const char* re_endp;  // the pattern's end with REG_PATTERN_END
  QVRegexProgram* re_g;
};

// Byte offsets from the subject pointer; -1 and -1 for a group that took no
// part in the match.
struct qvregmatch_t {
  int64_t rm_so;
  int64_t rm_eo;
};

// Compiles pattern (UTF-8, up to its NUL or, with REG_PATTERN_END, up to
// regex->re_endp) for comparisons under collationId. 0, or an error code
// with the record left freed.
int32_t qvregcomp(qvregex_t* regex, const char* pattern, int32_t collationId, int32_t flags);
// The text of an error code (see REG_ATOI and REG_ITOA) copied to buffer,
// cut to size - 1 bytes and NUL-terminated; nothing written when size is 0.
// Returns the length of the full text plus one.
size_t qvregerror(int32_t code, const qvregex_t* regex, char* buffer, size_t size);
// Frees a compiled record; anything else is left alone.
void qvregfree(qvregex_t* regex);
// Matches subject (up to its NUL, or the range of match[0] with
// REG_SUBJECT_RANGE): 0 on a match, with match[0] the leftmost-longest match
// and match[1..n-1] the groups when n > 0 (n is taken as 0 under REG_NOSUB);
// REG_NOMATCH; REG_BADPAT for a record that holds no program; REG_INVARG for
// a range that ends before it starts.
int32_t qvregexec(const qvregex_t* regex, const char* subject, size_t n, qvregmatch_t match[], int32_t flags);

// For the compiler: fills the start characters and the closures of a
// program whose operators and sets are complete.
void qvregPrepareProgram(QVRegexProgram* g);
