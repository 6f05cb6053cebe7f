// The conversion stage of the token parser (QVTokenParser.h): the request's
// UTF-8 bytes become the parser's zero-terminated 16-bit text. Internal to
// the token parser.
#pragma once

#include <cstddef>

struct QVTokenParser;

// Converts length bytes of text (a NUL byte outside the data of an inline
// large object ends it earlier) into
// parser->text, reusing the array when it is large enough, and sets the
// cursor to its start.
void qvtpConvertToUniChar(QVTokenParser* parser, const unsigned char* text, size_t length);
