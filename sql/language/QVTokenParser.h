// The token parser: one per execution context, reused for every request of
// that context. qvtpTokenize turns a request's UTF-8 text into an array of
// token numbers (QVTokens.h) with their texts, in three stages over the whole
// text before any parsing starts:
//
//  1. conversion to 16-bit characters (QVUniChar): comments removed, string
//     literals normalised (an embedded quote becomes 0x7F, adjacent literals
//     are joined), CR becomes LF, inline large objects are written and taken
//     out (QVInlineObjects.h);
//  2. scanning into tokens over upper-cased characters;
//  3. per token: literal bodies delimited and checked, exponents absorbed,
//     dialect rules applied, the text kept in the string zones when the token
//     carries one, and its start recorded when error positions are on.
//
// Problems are reported through the session's error operations
// (QVSessionErrors.h) and tokenizing always runs to the end of the text; the
// session rejects the request when the context counted any error.
//
// Lifetimes: the arrays and the converted text only grow and are kept from
// request to request; the string zones are emptied, not freed, so a request
// allocates only when it is larger than every earlier one. Token texts stay
// valid until the next qvtpTokenize of the same context; parse nodes point
// into them. The parser belongs to one context and is used only by the thread
// that runs that context's session; nothing here is locked.
//
// Rules chosen so that every text reads back as written and nothing leaks:
// a doubled double quote inside a quoted identifier is one double quote (no
// error), a DEL byte there is syntax error 2 "quoted identifier" (it would
// read as a quote), and neither "--" nor "#<" means anything inside one; a
// quoted identifier cut off by the end of the text is syntax error 1 and keeps
// its whole body; a surrogate pair is one 4-byte UTF-8 character in a token
// text; error excerpts escape "$" and "~" as well as the double quote; the
// request written to the standard error log at a non-zero debug level has the
// string literals of password and key clauses left out. String-zone blocks
// beyond the oldest are kept as spares for the next request, not freed, so a
// repeated request never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVTokens.h"

struct QVExecuteContext;
struct QVStringZone;
struct QVBlobDictionary;

typedef uint16_t QVUniChar;

// A request longer than this is refused (syntax error 2) before it is
// converted; it keeps every size of the parser within 32 bits.
constexpr size_t QVTP_MAX_REQUEST = size_t{1} << 28;

struct QVTokenParser {
  QVExecuteContext* context;
  QVUniChar* text;            // converted request, zero-terminated
  uint32_t cursor;            // scanning position in text
  uint32_t textCapacity;      // input length text was made for (it holds two more)
  uint32_t tokenStart;        // start of the current token; also of the excerpt
  char* literalBuffer;        // scratch buffer kept for the literal productions
  int32_t literalBufferSize;  // 256
  uint16_t* tokens;
  int32_t capacity;           // entries of tokens, texts and positions
  int32_t tokenCount;         // after tokenizing, the two end tokens included
  int32_t position;           // while tokenizing: entries so far; then the next to read
  int32_t growthStep;         // added to capacity at each growth, then doubled
  char** texts;               // one per token, NULL for a token without text
  uint32_t* positions;        // one per token (index into text); NULL unless error positions are on
  int32_t positionedTokens;   // tokens of the current request with a recorded position
  QVStringZone* zoneHead;
  QVStringZone* spareZones;   // emptied blocks of earlier requests, oldest first
  int32_t ownsZones;          // 1: this parser made the first block and frees the chain
  QVBlobDictionary* blobDictionary;  // inline large objects; made on first use
  uint8_t* quoted;            // one per token: 1 for an identifier written between double quotes
  // Scratch of qvparseRowValueList: the last parenthesised row of one item
  // that went on as a joined table, by the position of its "(" and its node.
  int32_t joinedRowStart;     // -1: none
  const void* joinedRowNode;
  // 1 when the latest request held a NUL byte before its end outside an
  // inline object's data: what followed it was not read.
  int32_t endedAtNul;
};

QVTokenParser* qvtpAllocTokenParser(QVExecuteContext* context);
void qvtpRelease(QVTokenParser* parser);  // NULL is ignored
// Tokenizes length bytes of UTF-8 text into the context's parser, making it
// on first use. A NUL byte ends the text earlier (endedAtNul says so),
// except inside the raw data of an inline large object, which may hold any
// byte. Always 1.
int qvtpTokenize(QVExecuteContext* context, const char* text, size_t length);
// on == 1 makes the positions array unless it exists; anything else frees it.
void qvtpSetTokenPositionMemory(QVTokenParser* parser, int32_t on);
// n zeroed bytes that live as long as the request's tokens.
char* qvszAlloc(QVTokenParser* parser, uint32_t n);
// The texts of the two 485 tuples of a syntax error, in the string zones and
// already escaped for a tuple; NULL without error positions.
const char* qvtpErrorExcerpt(QVTokenParser* parser);
const char* qvtpErrorCaret(QVTokenParser* parser);

// Stream operations, on the context's parser.
uint16_t qvtpNextToken(QVExecuteContext* context);
uint16_t qvtpPeekToken(QVExecuteContext* context);
int qvtpAcceptToken(QVExecuteContext* context, uint16_t token);
// 1 when the next token is an identifier whose text equals word under the
// identifier rule (same byte length, same characters after upper-casing).
int qvtpAcceptKeyword(QVExecuteContext* context, const char* word);
// The same for an identifier written without double quotes only, so that a
// quoted name never reads as a statement word ("VARIABLES" names a cursor).
int qvtpAcceptWord(QVExecuteContext* context, const char* word);
void qvtpBackUp(QVExecuteContext* context);
int32_t qvtpMark(QVExecuteContext* context);
void qvtpResetToMark(QVExecuteContext* context, int32_t mark);
// Text of the token just read; NULL when it has none.
const char* qvtpTokenText(QVExecuteContext* context);
int32_t qvtpTokenTextLength(QVExecuteContext* context);
// That text as a signed 32-bit decimal; digit strings beyond the range give
// 2147483647.
int32_t qvtpTokenInteger(QVExecuteContext* context);
int qvtpIsIdentifierAhead(QVExecuteContext* context);

// The request as the standard error log shows it at a non-zero debug level:
// the bodies of string literals that follow PASSWD, PASSWORD, KEY or
// AUTHORIZATION, up to the end of that statement, are written as "***".
// A new string from the common allocator.
char* qvtpRequestTextForLog(const char* text, size_t length);

// Every block the token parser and its string zones take comes from here;
// the count of calls lets tests and benchmarks see that a repeated request
// allocates nothing.
void* qvtpAllocate(size_t size, const char* tag);
uint64_t qvtpAllocationCount();
