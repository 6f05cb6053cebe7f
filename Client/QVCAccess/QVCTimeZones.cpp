/*
 * Resolves zone names to cached entries and converts between instants, calendar fields and offsets
 * through them. A lookup tries the cache, then the connected server, then the host, and only a
 * successful result is stored. Each entry is either a rule zone backed by a KSTimeZone or a fixed
 * offset, and the conversion functions branch on that. Fixed offsets borrow the UTC zone for
 * calendar arithmetic and add or subtract their seconds around it. Callers share the entry
 * pointers, which stay valid because listed entries are never freed.
 */
#include "QVCTimeZones.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "KSTimeZone.h"
#include "QVCDatabaseConnection.h"
#include "QVCRowHandler.h"

struct QVCTimeZone {
  QVCTimeZone* next;
  char* name;        // as asked
  KSTimeZone* zone;  // NULL for a fixed offset
  int fixed;
  int offset;  // a fixed zone's
  // Separate flag, since 0 is a valid offset and cannot mean "not computed yet".
  int haveOffset1970;
  int offset1970;
};

namespace {

// Data shorter than this cannot be zone information: the zone is then an offset.
constexpr size_t kSmallestZoneData = 25;
// Also the cache key under which a null name is stored.
constexpr const char* kLocalZoneName = "/etc/localtime";

std::mutex gCacheMutex;
QVCTimeZone* gCache;

KSTimeZone* utcZone() {
  static KSTimeZone* zone = kstzZoneNamed("UTC", 0);  // kept for the process
  return zone;
}

// Whole Unix seconds of an instant counted from 2001: -1.5 is cut to -1 and gives 978307199.
int64_t toUnix(double time) { return static_cast<int64_t>(std::trunc(time)) + 978307200; }

// Names match without regard to case, so an entry keeps the spelling of whoever asked first.
QVCTimeZone* find(const char* name) {
  std::lock_guard<std::mutex> guard(gCacheMutex);
  for (QVCTimeZone* entry = gCache; entry; entry = entry->next)
    if (strcasecmp(entry->name, name) == 0) return entry;
  return nullptr;
}

// Puts a made zone in front of the list; a zone another thread cached
// meanwhile under the same name wins and the new one is dropped.
QVCTimeZone* remember(QVCTimeZone* zone) {
  std::lock_guard<std::mutex> guard(gCacheMutex);
  for (QVCTimeZone* entry = gCache; entry; entry = entry->next) {
    if (strcasecmp(entry->name, zone->name) == 0) {
      kstzRelease(zone->zone);
      free(zone->name);
      free(zone);
      return entry;
    }
  }
  zone->next = gCache;
  gCache = zone;
  return zone;
}

QVCTimeZone* newEntry(const char* name) {
  // Zeroed memory makes a new entry a rule zone with no 1970 offset computed; offsetZone sets
  // fixed itself.
  auto* entry = static_cast<QVCTimeZone*>(calloc(1, sizeof(QVCTimeZone)));
  if (!entry) return nullptr;
  entry->name = strdup(name);
  return entry;
}

// "<sign><hours>:<minutes>"; any first character but "-" is positive.
QVCTimeZone* offsetZone(const char* name) {
  char sign;
  int hours, minutes;
  if (sscanf(name, "%c%d:%d", &sign, &hours, &minutes) != 3) return nullptr;
  // Checked before multiplying: the largest sum, 48 * 3600 + 3600 * 60 = 388800, fits an int
  // easily.
  if (hours < -48 || hours > 48 || minutes < -3600 || minutes > 3600) return nullptr;
  QVCTimeZone* entry = newEntry(name);
  if (!entry) return nullptr;
  entry->fixed = 1;
  // The sign covers hours and minutes together: "-5:30" gives -(18000 + 1800) = -19800.
  entry->offset = (hours * 3600 + minutes * 60) * (sign == '-' ? -1 : 1);
  return entry;
}

// Takes ownership of zone, releasing it if no entry can be made. Null passes through, so callers
// can nest the engine call directly.
QVCTimeZone* fromRules(const char* name, KSTimeZone* zone) {
  if (!zone) return nullptr;
  QVCTimeZone* entry = newEntry(name);
  if (!entry) {
    kstzRelease(zone);
    return nullptr;
  }
  entry->zone = zone;
  return entry;
}

// The zone from the host's own zone files, or from the name as an offset.
QVCTimeZone* fromName(const char* name) {
  if (name[0] == '+' || name[0] == '-') return offsetZone(name);
  // Only the first three characters are compared; the entry still keeps the full name as asked.
  if (strncasecmp(name, "UTC", 3) == 0) return fromRules(name, kstzZoneNamed("UTC", 0));
  return fromRules(name, kstzZoneNamed(strcmp(name, kLocalZoneName) == 0 ? nullptr : name, 0));
}

// The zone information of the server, read from the first value of the
// first row of TZ_DATA; NULL when the server has none.
QVCTimeZone* fromServer(QVCDatabaseConnection* connection, const char* name) {
  // The name goes between quotes in the SQL below, so this check must come first; the characters
  // it admits include no quote.
  if (!connection || !qvctzPlainName(name)) return nullptr;
  std::string sql = std::string("VALUES TZ_DATA('") + name + "');";
  void* batch = nullptr;
  QVCMetaData* reply = qvcdcExecuteDirectSQLWithFetch(connection, sql.c_str(), 10, &batch);
  QVCTimeZone* made = nullptr;
  bool tried = false;
  if (reply && !qvcmdErrorsFound(reply) && batch) {
    QVCRowHandler* rows = qvcrhInitWithOptions(batch, reply, 1, 0, 0);
    // The row handler has the batch now; clearing the pointer keeps the free below from releasing
    // it too.
    batch = nullptr;
    void** row = qvcrhFirstRow(rows);
    const unsigned char* bytes = nullptr;
    size_t length = 0;
    if (row && row[0] && qvcrhBytesAtColumn(rows, 0, &bytes, &length)) {
      tried = true;
      if (length >= kSmallestZoneData) {
        made = fromRules(name, kstzZoneFromData(name, bytes, length));
      } else {
        // Null if the name does not parse as an offset; qvctzTimeZone then tries the host.
        made = offsetZone(name);
      }
    }
    qvcrhRelease(rows);
  }
  free(batch);
  // With rows still pending the fetch is cancelled first, while reply is still held; the cancel
  // yields a reply of its own to release.
  if (reply && qvcmdFetchHandle(reply) && !qvcmdAllRowsFetched(reply)) qvcmdRelease(qvcmdCancelFetch(reply));
  qvcmdRelease(reply);
  (void)tried;
  return made;
}

}  // namespace

extern "C" {

int qvctzPlainName(const char* name) {
  if (!name || !*name) return 0;
  for (const char* p = name; *p; p++) {
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("_+-/:", *p)) return 0;
  }
  return 1;
}

// A null name never reaches the server. The cache is not divided by connection: once a name is
// stored, later calls get that entry whichever connection they pass.
QVCTimeZone* qvctzTimeZone(QVCDatabaseConnection* connection, const char* name) {
  bool local = name == nullptr;
  if (local) name = kLocalZoneName;
  if (QVCTimeZone* hit = find(name)) return hit;
  QVCTimeZone* made = local ? nullptr : fromServer(connection, name);
  if (!made) made = fromName(name);
  return made ? remember(made) : nullptr;
}

const char* qvctzName(const QVCTimeZone* z) { return z ? z->name : nullptr; }

const char* qvctzAbbreviation(const QVCTimeZone* z) {
  if (!z) return nullptr;
  return z->fixed ? z->name : kstzAbbreviation(z->zone);
}

const char* qvctzAlternate(const QVCTimeZone* z) {
  if (!z) return nullptr;
  if (z->fixed) return z->name;
  const char* alternate = kstzAlternate(z->zone);
  // The engine's "Unknown" is reported as null, so callers need not test for that text.
  return alternate && strcmp(alternate, "Unknown") != 0 ? alternate : nullptr;
}

void qvctzLocalTime(const QVCTimeZone* z, double time, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* offset, int* isDaylight, const char** abbreviation) {
  if (!z) return;
  if (z->fixed) {
    // Shifting the instant first lets UTC split it into local fields: at offset 19800, time 0
    // reads as 05:30:00 on 2001-01-01.
    kstzLocalTime(utcZone(), toUnix(time) + z->offset, year, month, day, hour, minute, second, offset, isDaylight,
                  abbreviation);
    return;
  }
  kstzLocalTime(z->zone, toUnix(time), year, month, day, hour, minute, second, offset, isDaylight, abbreviation);
}

double qvctzUTC(const QVCTimeZone* z, int year, int month, int day, int hour, int minute, int second) {
  if (!z) return -1;
  if (z->fixed) {
    int64_t utc = kstzUTCOf(utcZone(), year, month, day, hour, minute, second);
    // The reverse shift: 05:30:00 on 2001-01-01 at offset 19800 is 978327000 - 19800 - 978307200 =
    // 0.
    return static_cast<double>(utc - z->offset) - QVC_SECONDS_1970_TO_2001;
  }
  return static_cast<double>(kstzUTCOf(z->zone, year, month, day, hour, minute, second)) - QVC_SECONDS_1970_TO_2001;
}

int qvctzTz(const QVCTimeZone* z, int year, int month, int day, int hour, int minute, int second) {
  if (!z) return 0;
  return z->fixed ? z->offset : kstzOffsetAt(z->zone, year, month, day, hour, minute, second);
}

int qvctzZoneOfTimestamp(const QVCTimeZone* z, int year, int month, int day, int hour, int minute, int second) {
  if (!z) return 0;
  return z->fixed ? z->offset : kstzOffsetAtUTC(z->zone, year, month, day, hour, minute, second);
}

int qvctzZoneOf(const QVCTimeZone* z, double time) {
  if (!z) return 0;
  return z->fixed ? z->offset : kstzOffsetAtTime(z->zone, toUnix(time));
}

int qvctzZoneOfNow(const QVCTimeZone* z) {
  if (!z) return 0;
  return z->fixed ? z->offset : kstzOffsetNow(z->zone);
}

int qvctzOffsetAt1970(QVCTimeZone* z) {
  if (!z) return 0;
  if (z->fixed) return z->offset;
  if (!z->haveOffset1970) {
    // Local midnight in an eastern zone falls before the UTC one, hence the negation: one hour
    // east gives -3600, stored as 3600.
    z->offset1970 = static_cast<int>(-kstzUTCOf(z->zone, 1970, 1, 1, 0, 0, 0));
    z->haveOffset1970 = 1;
  }
  return z->offset1970;
}

}  // extern "C"
