/* Date and time texts of the client library. Dates and time stamps are
 * seconds since 2001-01-01 00:00:00 (a double), times of day seconds since
 * midnight; an offset is a sign flag (1: west of UTC, "-") and a magnitude
 * in seconds, or one signed number of seconds east of UTC.
 *
 * Seconds are cut toward zero, never rounded, so 23:59:59.5 stays 23:59:59.
 * Hours are not reduced modulo 24. Each builder writes into the caller's
 * buffer of at least QVC_DATE_TEXT_SIZE bytes and returns the characters of
 * its last formatting step. The calendar operations (qvcdsIsLeapYear and the
 * conversions) are the foundation's. Nothing here keeps state. */
#ifndef QVC_DATE_SUPPORT_H
#define QVC_DATE_SUPPORT_H

#ifdef __cplusplus
extern "C" {
#endif

struct QVCTimeZone;

#define QVC_DATE_TEXT_SIZE 64

int qvcdsBuildTimeTZString(char* buffer, double time, int sign, int offset);
int qvcdsBuildTimeString(char* buffer, double time, int offset);
int qvcdsBuildTimestampString(char* buffer, double timestamp, struct QVCTimeZone* zone);
int qvcdsBuildTimestampTZString(char* buffer, double timestamp, int sign, int offset);

#ifdef __cplusplus
}
#endif

#endif
