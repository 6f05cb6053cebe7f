// Time zones: conversion between seconds since 1970 (UTC) and local dates
// and times in a named zone of the system's zone files, in the built-in UTC
// zone, or at a fixed offset such as "+02:00".
//
// Zone files are the compiled TZif format under "/usr/share/zoneinfo". When
// a file has a 64-bit body (version 2 or later) that body is used, and the
// rule of its footer applies after its last transition, so every year
// converts correctly; a version 1 file covers 1901-2038 and keeps its last
// transition's type after that. "UTC" (in any case) is built in and needs no
// zone file.
//
// A zone is read-only once made; any number of threads may use one zone at
// the same time. The caller owns a zone from kstzZoneNamed and releases it
// with kstzRelease. Names and abbreviations returned point into the zone.
//
// Offsets are seconds east of UTC. Month 1 is January. Local fields passed
// in may run over (month 13, day 0, minute 75): they are carried into the
// next larger field as the calendar does.
#pragma once

#include <cstddef>
#include <cstdint>

struct KSTimeZone;

// The local zone's name: $TZ when set; else the part of the /etc/localtime
// link after "/usr/share/zoneinfo/"; else the C library's standard zone
// name; else "UTC". Cut to size; returns buffer.
char* qvctzLocalTimeZoneName(char* buffer, size_t size);

// The zone information of a name as a new block of the default zone (freed
// by the caller with ksZoneFree), and its size; -1 with *data NULL when
// there is none. The built-in data for "UTC" in any case; NULL means
// /etc/localtime; any other name must pass kstzIsZoneName and is read below
// the zone folder; only a regular file of more than 44 and less than
// 134217728 bytes that begins with "TZif" is read.
int64_t kstzReadZoneData(const char* name, unsigned char** data);
// 1 for a zone name: parts of [A-Za-z0-9_+-] joined by single "/", no
// leading or trailing "/", at most 127 bytes. Names reach the lookup from
// SQL text, so nothing else (an absolute path, "..") is ever opened.
int kstzIsZoneName(const char* name);
// The folder names are looked up in (NULL: "/usr/share/zoneinfo"); set
// before zones are made, the string kept alive by the caller. Tests point
// it at zone files of their own.
void kstzSetZoneFolder(const char* folder);

// "+hh:mm" or "-hh:mm" makes a fixed-offset zone (hours up to 24, minutes
// below 60; anything else gives NULL); any other name a zone from its zone
// information. When there is no zone information and fallBackToUTC is set,
// a zone named "UTC" is made instead. NULL when nothing can be made; zone
// information that breaks the format's limits is refused.
KSTimeZone* kstzZoneNamed(const char* name, int fallBackToUTC);
// A zone of the name from zone information held in memory (as a server
// sends it); the data is checked as a file's is. NULL when it is refused.
KSTimeZone* kstzZoneFromData(const char* name, const unsigned char* data, size_t size);
void kstzRelease(KSTimeZone* zone);

const char* kstzName(const KSTimeZone* zone);
// The standard-time abbreviation, and the daylight-saving one ("Unknown"
// when the zone has none). Both are the name of a fixed-offset zone.
const char* kstzAbbreviation(const KSTimeZone* zone);
const char* kstzAlternate(const KSTimeZone* zone);

// The local time of an instant; every output may be NULL. For a
// fixed-offset zone the date and time are those at UTC plus the offset, and
// offset, daylight flag and abbreviation are UTC's (0, 0, "UTC"). Returns 1,
// or 0 when the year does not fit an int.
int kstzLocalTime(const KSTimeZone* zone, int64_t seconds, int* year, int* month, int* day, int* hour,
                  int* minute, int* second, int* offset, int* isDaylight, const char** abbreviation);

// The instant whose local time is the one given; where a local time occurs
// twice, the earlier instant. -1 when it does not occur (a skipped hour).
int64_t kstzUTCOf(const KSTimeZone* zone, int year, int month, int day, int hour, int minute, int second);

// The offset in force at a local date and time (0 when that time does not
// occur), at an instant given as UTC date and time, at an instant, and now.
int kstzOffsetAt(const KSTimeZone* zone, int year, int month, int day, int hour, int minute, int second);
int kstzOffsetAtUTC(const KSTimeZone* zone, int year, int month, int day, int hour, int minute,
                    int second);
int kstzOffsetAtTime(const KSTimeZone* zone, int64_t seconds);
int kstzOffsetNow(const KSTimeZone* zone);
