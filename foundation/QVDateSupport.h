// Calendar arithmetic on the system's time values and the date, time and
// timestamp texts.
//
// Time values are seconds since 2001-01-01 00:00:00 (the system's epoch), as
// a double or as a NUMERIC QVDecimal. Day numbers count days from 2001-01-01
// (day 0) in the Gregorian calendar extended backwards. Zone offsets come as
// a sign flag (1 for minus) and a number of seconds.
//
// Nothing here keeps state; every function may be called from any thread.
#pragma once

#include <cstdint>

#include "QVDecimal.h"

// Type codes of the texts: TIME and TIMESTAMP are written without their zone.
constexpr int QVCDSTypeTime = 14;
constexpr int QVCDSTypeTimestamp = 16;
// Bytes a buffer of the text builders must hold.
constexpr int QVCDSTextBufferSize = 64;
// Day numbers below this (before 1600-01-01) are read as 1600-01-01.
constexpr int QVCDSFirstDay = -146463;

int qvcdsIsLeapYear(int year);
// Days of month 1..12 in a common year; 0 outside.
int qvcdsDaysInMonth(int month);
// Day number of January 1 of the year (-366 for 2000, 0 for 2001).
int64_t qvcdsConvertYearToDays(int year);

// Double path.
// Day = floor(seconds / 86400); the outputs are its date (1600-01-01 for
// days before it; days beyond about two billion years are held there).
// Returns the day number.
double qvcdsConvertDateToYearMonthDay(double seconds, int* year, int* month, int* day);
// Day start = day * 86400, time = seconds - day start (0 <= time < 86400).
// Returns the day number.
double qvcdsConvertTimestampToDateAndTime(double seconds, double* dayStart, double* time);
// Minutes = floor(seconds / 60); hour = minutes / 60 and minute = minutes % 60
// (C division, so both are negative or zero for negative times); the seconds
// output is what remains, always 0 <= s < 60.
void qvcdsConvertTimeToHourMinuteSeconds(double seconds, int* hour, int* minute, double* secondsOut);

// NUMERIC path. The day is floor(seconds / 86400), as in the double path.
// Returns 0, or 3 when the day number does not fit 32 bits or the value is
// invalid (outputs 0 then).
int qvcdsNumericDateToYearMonthDay(const QVDecimal* seconds, int* year, int* month, int* day);
// Total minutes = seconds / 60 cut toward zero; minute = total % 60,
// hour = total / 60; secondsOut = seconds - (hour * 3600 + minute * 60),
// exact. Returns that subtraction's code, or 3 (outputs 0, secondsOut
// invalid) when the minutes do not fit 32 bits or the value is invalid.
int qvcdsNumericTimeToHourMinuteSeconds(const QVDecimal* seconds, int* hour, int* minute, QVDecimal* secondsOut);

// "+HH:MM:SS" of the zone-adjusted time, then "+HH:MM" of the zone unless
// type is QVCDSTypeTime. The time is rounded to whole seconds before it is
// split, so 59.6 seconds reads as the next minute. buffer holds
// QVCDSTextBufferSize bytes.
void qvcdsBuildTimeStringForType(char* buffer, double seconds, int zoneSign, int zoneSeconds, int type);
// "YYYY-MM-DD HH:MM:SS" of the zone-adjusted, rounded time, then the zone
// unless type is QVCDSTypeTimestamp.
void qvcdsBuildTimestampStringForType(char* buffer, double seconds, int zoneSign, int zoneSeconds, int type);
