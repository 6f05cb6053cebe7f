/* Time zones of the client library: zones by name, asked first of the
 * connected server ("VALUES TZ_DATA('<name>');") and otherwise read from the
 * host's zone files, kept in one cache for the process. Instants are
 * seconds since 2001-01-01 00:00:00 UTC in a double (the fraction is cut
 * toward zero); offsets are seconds east of UTC.
 *
 * The zone engine is the foundation's (KSTimeZone.h); this module adds the
 * cache, the server request, names that are offsets ("%c%d:%d") and names
 * beginning "UTC". Zone names go into SQL text only when they hold nothing
 * but letters, digits and "_+-/:"; any other name is never sent.
 *
 * Ownership: zones are made on first use and kept for the process (the
 * cache owns them; there is no release). The cache has a mutex of its own,
 * held only while the list is read or extended, never across a request. */
#ifndef QVC_TIME_ZONES_H
#define QVC_TIME_ZONES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QVCDatabaseConnection;
typedef struct QVCTimeZone QVCTimeZone;

/* The offset between 1970-01-01 and 2001-01-01 in seconds. */
#define QVC_SECONDS_1970_TO_2001 978307200.0

QVCTimeZone* qvctzTimeZone(struct QVCDatabaseConnection* connection, const char* name);
const char* qvctzName(const QVCTimeZone* zone);
const char* qvctzAbbreviation(const QVCTimeZone* zone);
const char* qvctzAlternate(const QVCTimeZone* zone);
void qvctzLocalTime(const QVCTimeZone* zone, double time, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* offset, int* isDaylight, const char** abbreviation);
double qvctzUTC(const QVCTimeZone* zone, int year, int month, int day, int hour, int minute, int second);
int qvctzTz(const QVCTimeZone* zone, int year, int month, int day, int hour, int minute, int second);
int qvctzZoneOfTimestamp(const QVCTimeZone* zone, int year, int month, int day, int hour, int minute, int second);
int qvctzZoneOf(const QVCTimeZone* zone, double time);
int qvctzZoneOfNow(const QVCTimeZone* zone);

/* Not exported. */
/* The offset in force at the start of 1970 (computed once per zone). */
int qvctzOffsetAt1970(QVCTimeZone* zone);
/* 1 when a name may be sent in SQL text. */
int qvctzPlainName(const char* name);

#ifdef __cplusplus
}
#endif

#endif
