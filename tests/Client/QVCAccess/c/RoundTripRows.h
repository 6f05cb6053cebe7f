/* The rows of the round-trip test, computed from the row number, so that
 * the C program and the test's server agree without sharing state. Row i
 * of the table of every type; a value is NULL where its test says so. */
#ifndef QVC_ROUND_TRIP_ROWS_H
#define QVC_ROUND_TRIP_ROWS_H

#include <stdint.h>

#define RT_ROWS 10000
#define RT_COLUMNS 13

static inline int rtSmallintNull(int i) { return i % 7 == 3; }
static inline int rtSmallint(int i) { return i % 600 - 300; }
static inline int64_t rtLongint(int i) { return (int64_t)i * 123456789LL - 600000000000LL; }
/* NUMERIC(12,2) in hundredths. */
static inline int64_t rtNumericHundredths(int i) { return (i % 2 ? -1 : 1) * (int64_t)(i * 37 % 100000); }
static inline int rtVarcharNull(int i) { return i % 11 == 5; }
static inline int rtBooleanNull(int i) { return i % 13 == 0; }
static inline int rtBoolean(int i) { return i % 2; }
/* Days since 2001-01-01. */
static inline int rtDateDays(int i) { return i % 5000 - 2000; }
/* A time of day in UTC with the zone +01:00, whose local time is on the
 * same day (its literal is the local time). */
static inline int rtTimeSeconds(int i) { return i * 7 % 82800; }
static inline int rtTimeZoneSeconds(int i) { (void)i; return 3600; }
/* Seconds since 2001-01-01 00:00:00 UTC. */
static inline int64_t rtTimestamp(int i) { return (int64_t)i * 259201 - 400000000; }
static inline int rtMonths(int i) { return i % 1200; }
/* INTERVAL DAY TO SECOND in half seconds. */
static inline int64_t rtHalfSeconds(int i) { return (int64_t)i * 7; }
static inline int rtBlobLength(int i) { return i % 50; } /* 0: NULL */
static inline unsigned char rtBlobByte(int i, int k) { return (unsigned char)((i + k * 3) & 255); }

#endif
