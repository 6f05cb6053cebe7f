// The canonical text of a result row: the form qvsql-run prints and the
// conformance comparisons read. Values are joined by "|"; NULL is "NULL";
// integers and exact or approximate numbers are plain decimals without
// trailing fraction zeros ("12.5", "3", "-0.25"); BOOLEAN is TRUE, FALSE or
// UNKNOWN; character strings stand as they are, with "\" , "|" and a line
// end written "\\", "\|" and "\n"; dates, times and intervals in their
// literal's form without the keyword and quotes ("2024-02-29",
// "+12:00:00.50+00:00", "-2 03:04:05.500", "1-06"), the seconds with as many
// fraction digits as the type declares, cut, not rounded (a time's text
// never reaches the next second, day or year); a type without a text form
// (bit strings, large objects) is written "<code N>".
//
// No state; any thread.
#pragma once

#include <string>

struct QVExpr;
struct QVTableInterface;

// A value record (loaded or not) as canonical text.
std::string qvtinfValueText(const QVExpr* value);
// The same text appended to out (no string of its own per value).
void qvtinfAppendValueText(const QVExpr* value, std::string* out);
// The interface's current row as canonical text: its pick-list columns, or
// the count of a count-only interface.
std::string qvtinfRowText(QVTableInterface* tableInterface);
