// Token numbers of the SQL lexer and the keyword table.
//
// 0 to 304 are keywords (QVTokenKeywordText gives the spelling), 305 to 346
// symbols, literal starts and the name and number tokens, 9998 a lexical
// error and 9999 the end of the token array. Everything here is read-only
// after the first call and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint16_t {
  // Keywords the parser names directly; the rest are reached by number.
  QVTK_C = 25,
  QVTK_END = 106,
  QVTK_END_EXEC = 107,
  QVTK_GO = 130,
  QVTK_KEY = 156,
  QVTK_PASSWD = 207,
  QVTK_SELECT = 244,
  QVTK_LAST_KEYWORD = 304,

  QVTK_BIT_STRING = 305,   // B'  text = the digits
  QVTK_HEX_STRING = 306,   // X'  text = the digits
  QVTK_NATIONAL = 307,     // N'  text = the body
  QVTK_DOUBLE_QUOTE = 308, // never handed out: becomes QVTK_IDENTIFIER
  QVTK_PERCENT = 309,
  QVTK_AMPERSAND = 310,
  QVTK_STRING = 311,       // '   text = the body
  QVTK_LEFT_PAREN = 312,
  QVTK_RIGHT_PAREN = 313,
  QVTK_ASTERISK = 314,
  QVTK_STAR_EQUALS = 315,  // *=
  QVTK_EQUALS_STAR = 316,  // =*
  QVTK_STAR_EQUALS_STAR = 317,
  QVTK_PLUS = 318,
  QVTK_COMMA = 319,
  QVTK_MINUS = 320,
  QVTK_DOUBLE_MINUS = 321, // never produced: comments are removed first
  QVTK_PERIOD = 322,
  QVTK_SOLIDUS = 323,
  QVTK_COLON = 324,
  QVTK_SEMICOLON = 325,
  QVTK_LESS = 326,
  QVTK_EQUALS = 327,
  QVTK_GREATER = 328,
  QVTK_QUESTION = 329,
  QVTK_LEFT_BRACKET = 330,
  QVTK_RIGHT_BRACKET = 331,
  QVTK_CONCAT = 332,       // two vertical bars
  QVTK_NOT_EQUALS = 333,
  QVTK_GREATER_EQUALS = 334,
  QVTK_LESS_EQUALS = 335,
  QVTK_DOUBLE_PERIOD = 336,
  QVTK_LEFT_BRACE = 337,
  QVTK_RIGHT_BRACE = 338,
  QVTK_UNUSED = 339,
  QVTK_IDENTIFIER = 340,   // also quoted identifiers; text = the name
  QVTK_UNSIGNED = 341,     // text = the digits
  QVTK_NUMBER = 342,       // decimal or approximate; text as written
  QVTK_POINT_NUMBER = 343, // begins with "."; becomes QVTK_NUMBER before the parser sees it
  QVTK_UNDERSCORE_NAME = 344,
  QVTK_HANDLE = 345,       // @'...'  text = the handle
  QVTK_BAR = 346,
  QVTK_LEXICAL_ERROR = 9998,
  QVTK_END_OF_TOKENS = 9999,
};

constexpr int QVTK_KEYWORD_COUNT = QVTK_LAST_KEYWORD + 1;
// Longest keyword spelling (DATETIME_INTERVAL_PRECISION).
constexpr size_t QVTK_KEYWORD_MAX_LENGTH = 27;

// The spelling of keyword t (upper case), NULL for a token that is no keyword.
const char* qvtkKeywordText(uint16_t token);
// The keyword spelled by length upper-case ASCII bytes, or QVTK_IDENTIFIER.
uint16_t qvtkLookupKeyword(const char* upper, size_t length);
// 1 for the non-reserved keywords, which keep their text and serve as names.
int qvtpIsNonReservedKeyword(uint16_t token);
