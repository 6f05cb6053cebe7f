// The SQL LIKE predicate over UTF-8 text under a collation.
//
// "%" matches any run of characters, "_" exactly one; the escape character
// (0 for none) makes the next "%", "_" or escape character a literal, which
// compares by value; other pattern characters up to U+FFFF compare under the
// collation (qvcolmCompareChar), and one above U+FFFF equals only itself. Trailing blanks are significant on
// both sides. Matching goes segment by segment, greedily, left to right: only
// the latest "%" is ever retried, so the time is at most text length times
// pattern length. Nothing allocates; any thread may call it.
#pragma once

#include <cstdint>

constexpr int32_t QVTXT_LIKE_MATCH = 0;
constexpr int32_t QVTXT_LIKE_NO_MATCH = 1;
// An escape character followed by anything but "%", "_" or itself, met by the
// match (a bad escape the match never reaches is not reported).
constexpr int32_t QVTXT_LIKE_BAD_ESCAPE = 127;

int32_t qvtxtLike(int32_t collationId, const char* text, const char* textEnd, const char* pattern,
                  const char* patternEnd, uint32_t escape);
