// Collations: how two character strings are ordered and compared.
//
// The identifier rule (collation id -2) orders SQL names: by byte length
// first, then character by character after upper-casing, so B < AA and
// abc = ABC.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t QVCOLM_IDENTIFIER_RULE = -2;

// The identifier rule on two NUL-terminated names; NULL counts as "".
// Negative, zero or positive (-1, 0, 1).
int32_t qvcolmCompareNames(const char* name1, const char* name2);
// The identifier rule on two names given with their byte lengths.
int32_t qvcolmCompareNamesN(const char* name1, size_t length1, const char* name2, size_t length2);
