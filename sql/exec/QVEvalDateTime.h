// Dates, times and intervals in evaluation: calendar arithmetic, EXTRACT,
// AT TIME ZONE, TZ_DATA and CIRCA DATE literals, and the handlers of the
// date-time sums and differences the checker compiles into kinds 74 to 83.
//
// Values are QVDecimal seconds: DATE and TIMESTAMP since 2001-01-01, TIME
// of the day, day-time intervals as seconds; year-month intervals are a
// month count in ival. Bits 0-17 of a decimal's flags hold the zone
// displacement (QVDecZonePresentBit, QVDecDisplacementSignBit, magnitude):
// the value itself is UTC, value + displacement is local time.
//
// Calendar arithmetic runs on the local date: a timestamp is moved by its
// displacement, its date changed, and moved back, so adding a month to
// 2004-01-31 23:30 at +02:00 stays on the last day of February locally.
// Month arithmetic lowers a day past the new month's end to its last day;
// 29 February of a leap year that lands in a common year's February goes
// to 28 February (subtracting) or 1 March (adding). Results outside years
// 1 to 9999 raise exception 354.
//
// TIME plus or minus an interval wraps modulo 24 hours in the value's own
// zone, so a time of day never goes negative or past 23:59:59.
//
// Nothing here keeps state; one context, one thread.
#pragma once

#include <cstdint>

#include "QVEvaluate.h"

struct IL2Atom;
struct QVDecimal;
struct QVExecuteContext;

enum : int32_t {
  QVERR_ZONE_NOT_VALUE = 13,      // exception: AT TIME ZONE with a null or fractional zone
  QVERR_CIRCA_BOUND = 18,         // semantic: a CIRCA DATE bound that is no date
  QVERR_DATE_RANGE = 354,         // exception: date arithmetic left the calendar
  QVERR_UNKNOWN_ZONE = 508,       // exception: no time zone of that name
};

// Longest zone name a statement may give.
constexpr int32_t QVExecLongestZoneName = 127;

// The date (a DATE value) plus a year-month (months in interval->ival) or
// day-time interval, into result (a DATE decimal). 0, or 354 (added) when
// the date leaves the calendar.
int qvexecAddIntervalToDate(QVExecuteContext* context, const QVExpr* date, const QVExpr* interval, QVDecimal* result);
// The same for a timestamp; the result keeps the operand's zone bits.
int qvexecAddIntervalToTimestamp(QVExecuteContext* context, const QVExpr* timestamp, const QVExpr* interval,
                                 QVDecimal* result);
// day: the value moved by its displacement, rounded down to a multiple of
// 86400; time: the moved value less day (0 <= time < 86400).
void qvexecSplitTimestamp(const QVDecimal* value, QVDecimal* day, QVDecimal* time);

// Handlers (QVEvalSupport.h's calling convention).
void qvexecEvalDatePlusInterval(QVExecuteContext*, IL2Atom*, QVExpr*);             // 74
void qvexecEvalTimePlusInterval(QVExecuteContext*, IL2Atom*, QVExpr*);             // 75
void qvexecEvalTimestampPlusInterval(QVExecuteContext*, IL2Atom*, QVExpr*);        // 76
void qvexecEvalDayTimeIntervalSum(QVExecuteContext*, IL2Atom*, QVExpr*);           // 77, 82
void qvexecEvalYearMonthIntervalSum(QVExecuteContext*, IL2Atom*, QVExpr*);         // 78, 83
void qvexecEvalDateMinus(QVExecuteContext*, IL2Atom*, QVExpr*);                    // 79
void qvexecEvalTimeMinus(QVExecuteContext*, IL2Atom*, QVExpr*);                    // 80
void qvexecEvalTimestampMinus(QVExecuteContext*, IL2Atom*, QVExpr*);               // 81
void qvexecEvalExtract(QVExecuteContext*, IL2Atom*, QVExpr*);                      // 231
void qvexecEvalAtTimeZone(QVExecuteContext*, IL2Atom*, QVExpr*);                   // 216
void qvexecEvalTimeZoneData(QVExecuteContext*, IL2Atom*, QVExpr*);                 // 217
void qvexecEvalCirca(QVExecuteContext*, IL2Atom*, QVExpr*);                        // 378
