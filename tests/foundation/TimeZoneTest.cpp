/*
 * Tests time zones looked up by name: fixed offsets such as "+05:30", a built-in UTC, and zone
 * files with transitions and a footer rule for later times. Conversions run both ways, from an
 * instant to local fields and back, and are compared with known values or with the C library.
 * Other tests write their own zone files into a temporary folder and point the lookup there, a
 * process-wide setting that has to be reset afterwards. Work that changes TZ runs in child
 * processes so that it cannot affect other tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KSByteOrder.h"
#include "KSTimeZone.h"
#include "KSZone.h"
#include "QVTestSupport.h"

using qvtest::ChildResult;

namespace {

// Gives back the zone reference when a Zone goes out of scope, also when a failed ASSERT leaves
// the test early.
struct ZoneDeleter {
  void operator()(KSTimeZone* zone) const { kstzRelease(zone); }
};
using Zone = std::unique_ptr<KSTimeZone, ZoneDeleter>;

// A calendar time with the full year and months counted from 1. Values may lie outside their usual
// range, as month 13 or day 0 do in the New York cases.
struct Fields {
  int year, month, day, hour, minute, second;
  bool operator==(const Fields&) const = default;
};

// Lets a failed comparison print readable times instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Fields& f) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
           f.second);
  return out << text;
}

struct Local {
  Fields fields;
  int offset, isDaylight;
  std::string abbreviation;
};

// Converts an instant and gathers the outputs in one value. The abbreviation is copied into a
// string, so the result does not depend on the zone staying alive, and a null one becomes empty.
Local localTime(const KSTimeZone* zone, int64_t seconds) {
  Local local{};
  const char* abbreviation = nullptr;
  Fields& f = local.fields;
  EXPECT_EQ(kstzLocalTime(zone, seconds, &f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second,
                          &local.offset, &local.isDaylight, &abbreviation),
            1);
  local.abbreviation = abbreviation ? abbreviation : "";
  return local;
}

// The reverse of localTime; a local time that the zone skips gives -1.
int64_t utcOf(const KSTimeZone* zone, const Fields& f) {
  return kstzUTCOf(zone, f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// One well-known file stands for the whole set, so that tests needing installed zones can skip
// where there are none.
bool zoneFilesInstalled() {
  struct stat status;
  return stat("/usr/share/zoneinfo/America/New_York", &status) == 0;
}

TEST(TimeZone, FixedOffsets) {
  struct Case {
    const char* name;
    int offset;
  };
  // An offset is hours * 3600 + minutes * 60 with the sign applied to the sum: "+05:30" gives
  // 18000 + 1800 = 19800, and "-0:45" gives -2700 although its hour is zero. 24 hours is the
  // largest offset accepted here; "+25:00" is refused below.
  const Case cases[] = {{"+05:30", 19800}, {"-03:00", -10800}, {"+00:00", 0}, {"-0:45", -2700}, {"+24:00", 86400}};
  // Dates far before and after the present show that a fixed offset has no history and no daylight
  // rule.
  const Fields dates[] = {{2021, 7, 1, 12, 0, 0}, {1850, 1, 1, 0, 0, 0}, {2200, 12, 31, 23, 59, 59}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zone zone(kstzZoneNamed(c.name, 0));
    ASSERT_TRUE(zone);
    EXPECT_STREQ(kstzName(zone.get()), c.name);
    EXPECT_STREQ(kstzAbbreviation(zone.get()), c.name);
    EXPECT_STREQ(kstzAlternate(zone.get()), c.name);
    for (const Fields& f : dates) {
      EXPECT_EQ(kstzOffsetAt(zone.get(), f.year, f.month, f.day, f.hour, f.minute, f.second), c.offset);
      EXPECT_EQ(kstzOffsetAtUTC(zone.get(), f.year, f.month, f.day, f.hour, f.minute, f.second), c.offset);
    }
    EXPECT_EQ(kstzOffsetNow(zone.get()), c.offset);
    // 2021-07-01 12:00:00 UTC
    Local local = localTime(zone.get(), 1625140800);
    // The fields are shifted by the offset, so converting them back must return the same instant.
    EXPECT_EQ(utcOf(zone.get(), local.fields), 1625140800);
    EXPECT_EQ(local.offset, 0);  // offset, flag and abbreviation are UTC's
    EXPECT_EQ(local.abbreviation, "UTC");
  }
  Zone india(kstzZoneNamed("+05:30", 0));
  // 12:00 UTC plus 5:30 is 17:30 on the same day.
  EXPECT_EQ(localTime(india.get(), 1625140800).fields, (Fields{2021, 7, 1, 17, 30, 0}));

  // Each of these starts with a sign but is no valid offset. The second argument, which asks for a
  // fall back to UTC, must not rescue them.
  for (const char* refused : {"+05", "+05:60", "+25:00", "+05:30x", "+aa:00", "-", "+", "+-1:00", "+ 5:00"}) {
    EXPECT_EQ(kstzZoneNamed(refused, 0), nullptr) << refused;
    EXPECT_EQ(kstzZoneNamed(refused, 1), nullptr) << refused;
  }
}

TEST(TimeZone, BuiltInUTCAndFallBack) {
  // No file is named "utc" in any case but the built-in one.
  unsigned char* data = nullptr;
  int64_t size = kstzReadZoneData("utc", &data);
  // 44 bytes of header, 6 for one type record and 4 for "UTC" with its terminating zero.
  ASSERT_EQ(size, 54);
  ASSERT_NE(data, nullptr);
  // Skips the header and the type record; comparing 4 bytes includes the terminating zero.
  EXPECT_EQ(memcmp(data + 44 + 6, "UTC", 4), 0);
  ksZoneFree(nullptr, data);

  for (const char* name : {"utc", "UTC", "uTc"}) {
    Zone zone(kstzZoneNamed(name, 0));
    ASSERT_TRUE(zone) << name;
    // The name is kept as the caller spelled it, while the abbreviation comes from the built-in
    // data.
    EXPECT_STREQ(kstzName(zone.get()), name);
    EXPECT_STREQ(kstzAbbreviation(zone.get()), "UTC");
    EXPECT_STREQ(kstzAlternate(zone.get()), "Unknown");
    Local local = localTime(zone.get(), 1625140800);
    EXPECT_EQ(local.fields, (Fields{2021, 7, 1, 12, 0, 0}));
    EXPECT_EQ(local.abbreviation, "UTC");
    EXPECT_EQ(utcOf(zone.get(), local.fields), 1625140800);
  }

  EXPECT_EQ(kstzZoneNamed("No/Such_Zone", 0), nullptr);
  EXPECT_EQ(kstzReadZoneData("No/Such_Zone", &data), -1);
  // Before the failed read, data still held the pointer freed above, so this shows that a failure
  // clears it.
  EXPECT_EQ(data, nullptr);
  Zone fallen(kstzZoneNamed("No/Such_Zone", 1));
  ASSERT_TRUE(fallen);
  // A zone reached by falling back bears the name UTC, not the one that was asked for.
  EXPECT_STREQ(kstzName(fallen.get()), "UTC");
  EXPECT_EQ(kstzOffsetNow(fallen.get()), 0);
}

TEST(TimeZone, NewYork) {
  if (!zoneFilesInstalled()) GTEST_SKIP() << "no zone files";
  // Only the zone name itself: the path and the ":" form are no names.
  for (const char* name : {":America/New_York", "/usr/share/zoneinfo/America/New_York"})
    EXPECT_EQ(kstzZoneNamed(name, 0), nullptr) << name;
  for (const char* name : {"America/New_York"}) {
    SCOPED_TRACE(name);
    Zone zone(kstzZoneNamed(name, 0));
    ASSERT_TRUE(zone);
    EXPECT_STREQ(kstzAbbreviation(zone.get()), "EST");
    EXPECT_STREQ(kstzAlternate(zone.get()), "EDT");
    Local local = localTime(zone.get(), 1625140800);  // 2021-07-01 12:00:00 UTC
    EXPECT_EQ(local.fields, (Fields{2021, 7, 1, 8, 0, 0}));
    EXPECT_EQ(local.offset, -14400);
    EXPECT_EQ(local.isDaylight, 1);
    EXPECT_EQ(local.abbreviation, "EDT");
  }
  Zone zone(kstzZoneNamed("America/New_York", 0));
  struct Case {
    const char* what;
    Fields local;
    int64_t utc;
    int offset;
  };
  // The expected instant is the local time read as UTC, minus the offset. In the repeated hour,
  // 01:30 at -14400 is 05:30 UTC, or 1636263000; the later 01:30, at -18000, would be 1636266600.
  // Out-of-range fields carry over, so 07:75 means 08:15. A skipped time has no instant and
  // reports offset 0.
  const Case cases[] = {
      {"skipped hour", {2021, 3, 14, 2, 30, 0}, -1, 0},
      {"repeated hour: the earlier instant", {2021, 11, 7, 1, 30, 0}, 1636263000, -14400},
      {"after the repeat", {2021, 11, 7, 2, 0, 0}, 1636268400, -18000},
      {"month 13 runs into January", {2020, 13, 1, 7, 0, 0}, 1609502400, -18000},
      {"day 0 is the month's eve", {2021, 3, 0, 19, 0, 0}, 1614556800, -18000},
      {"minute 75", {2021, 7, 1, 7, 75, 0}, 1625141700, -14400},
      {"before railway time", {1850, 1, 1, 0, 0, 0}, -3786825600 + 17762, -17762},
      {"past 2038, summer", {2100, 7, 1, 12, 0, 0}, 4118126400 + 4 * 3600, -14400},
      {"past 2038, winter", {2100, 1, 15, 12, 0, 0}, 4103697600 + 5 * 3600, -18000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fields& f = c.local;
    EXPECT_EQ(utcOf(zone.get(), f), c.utc);
    EXPECT_EQ(kstzOffsetAt(zone.get(), f.year, f.month, f.day, f.hour, f.minute, f.second), c.offset);
  }
  // 2021-03-14 07:00:00 UTC is 03:00 EDT; one second earlier 01:59:59 EST.
  EXPECT_EQ(kstzOffsetAtUTC(zone.get(), 2021, 3, 14, 7, 0, 0), -14400);
  EXPECT_EQ(kstzOffsetAtUTC(zone.get(), 2021, 3, 14, 6, 59, 59), -18000);
  // The same instant as 07:00:00 UTC above, given in seconds.
  EXPECT_EQ(kstzOffsetAtTime(zone.get(), 1615705200), -14400);
}

// Compares the zone with the C library's localtime_r (TZ set to zoneName)
// at every given instant, and that kstzUTCOf finds each local time again.
// Runs in a child, since it changes TZ; prints the first disagreements.
ChildResult compareWithCLibrary(const std::string& zoneName, const std::vector<int64_t>& instants) {
  return qvtest::RunInChild([&] {
    // localtime_r need not look at TZ by itself, so tzset has to follow the change.
    setenv("TZ", zoneName.c_str(), 1);
    tzset();
    // A file of the test's own is looked up by its name in its folder.
    std::string name = zoneName;
    // Static, so that the characters handed to kstzSetZoneFolder stay valid until the child exits.
    static std::string folder;
    // The C library takes the whole path through TZ, but the zone lookup accepts only names within
    // its folder, so the path is split at the last slash.
    if (name[0] == '/') {
      folder = name.substr(0, name.rfind('/'));
      kstzSetZoneFolder(folder.c_str());
      name = name.substr(name.rfind('/') + 1);
    }
    Zone zone(kstzZoneNamed(name.c_str(), 0));
    // Exit status 2 means the zone did not load, 3 that the C library failed, 1 that the two
    // disagree and 0 that they agree.
    if (!zone) _exit(2);
    int reported = 0;
    auto report = [&](int64_t t, const char* what) {
      // Prints the first five disagreements but counts them all, since the count decides the exit
      // status.
      if (reported++ < 5) printf("%s at %lld\n", what, static_cast<long long>(t));
    };
    for (int64_t t : instants) {
      time_t clock = static_cast<time_t>(t);
      struct tm expected;
      if (!localtime_r(&clock, &expected)) _exit(3);
      Fields f{};
      int offset, isDaylight;
      const char* abbreviation;
      kstzLocalTime(zone.get(), t, &f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second, &offset,
                    &isDaylight, &abbreviation);
      // struct tm counts years from 1900 and months from 0.
      Fields want{expected.tm_year + 1900, expected.tm_mon + 1, expected.tm_mday,
                  expected.tm_hour,        expected.tm_min,     expected.tm_sec};
      if (!(f == want) || offset != expected.tm_gmtoff || isDaylight != expected.tm_isdst ||
          strcmp(abbreviation, expected.tm_zone) != 0) {
        report(t, "local time differs");
        // The way back would start from wrong fields, so its checks are skipped.
        continue;
      }
      int64_t back = utcOf(zone.get(), f);
      Fields again{};
      int offsetAgain;
      kstzLocalTime(zone.get(), back, &again.year, &again.month, &again.day, &again.hour, &again.minute,
                    &again.second, &offsetAgain, nullptr, nullptr);
      // A local time that occurs twice maps to its earlier instant.
      if (!(again == f) || back > t || (back < t && offsetAgain == offset)) report(t, "kstzUTCOf differs");
      // For the later of two equal local times, kstzOffsetAt answers for the earlier one, so the
      // offsets are compared only where the way back is exact.
      if (back == t &&
          kstzOffsetAt(zone.get(), f.year, f.month, f.day, f.hour, f.minute, f.second) != offset)
        report(t, "kstzOffsetAt differs");
    }
    // _exit does not write out buffered output, so without this the reports would be lost.
    fflush(stdout);
    _exit(reported ? 1 : 0);
  });
}

// compareWithCLibrary for several zones at once, one child each.
void expectAgreement(const std::vector<std::string>& zones, const std::vector<int64_t>& instants) {
  // Sized beforehand, so each thread writes its own element and no lock is needed; the results are
  // read after the joins.
  std::vector<ChildResult> results(zones.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < zones.size(); i++)
    runs.emplace_back([&, i] { results[i] = compareWithCLibrary(zones[i], instants); });
  for (std::thread& run : runs) run.join();
  for (size_t i = 0; i < zones.size(); i++)
    EXPECT_TRUE(results[i].exitedWith(0)) << zones[i] << "\n" << results[i].out << results[i].err;
}

std::vector<int64_t> hoursAndCenturies() {
  std::vector<int64_t> instants;
  for (int64_t t = 0; t < 2145916800; t += 3600) instants.push_back(t);  // 1970 to 2037
  // Four days and one second per step, so the time of day drifts instead of hitting the same hour
  // each time.
  for (int64_t t = -5364662400; t < 7258118400; t += 345601) instants.push_back(t);  // 1800 to 2199
  return instants;
}

TEST(TimeZone, AgreesWithTheCLibraryInFiveZones) {
  if (!zoneFilesInstalled()) GTEST_SKIP() << "no zone files";
  // Besides ordinary daylight rules these bring a half-hour daylight shift (Lord Howe), an offset
  // that is not a whole hour (Kolkata) and a clock set back around Ramadan (Casablanca).
  expectAgreement({"America/New_York", "Europe/London", "Australia/Lord_Howe", "Asia/Kolkata", "Africa/Casablanca"},
                  hoursAndCenturies());
}

// --- Zone files made by the tests -------------------------------------------

struct ZoneFile {
  char version = 0;  // 0, or '2' with a 64-bit body and footer
  std::vector<int64_t> transitions;
  // Entry i is the index of the type that takes effect at transitions[i]. The file stores one
  // count for both lists, so they must have equal length unless a malformed file is wanted.
  std::vector<unsigned char> transitionTypes;
  // Takes 6 bytes in the file: four for the offset and one for each of the others. The
  // abbreviation is a byte position in abbreviations, not a running number.
  struct Type {
    int32_t offset;
    unsigned char isDaylight, abbreviation;
  };
  std::vector<Type> types;
  std::string abbreviations;
  uint32_t leaps = 0;
  // The number of flag bytes written. A valid file has none or one per type.
  uint32_t standardWall = 0;
  std::string footer;
  std::string magic = "TZif";

  // Builds one header and its data, with times of timeSize bytes. The header is 4 bytes of magic,
  // 1 of version, 15 zero bytes and six 4-byte counts, 44 in all. Nothing is checked here, so a
  // test can write counts and indexes that do not fit together.
  std::string body(size_t timeSize) const {
    std::string out = magic.substr(0, 4);
    out += version;
    out += std::string(15, '\0');
    auto put32 = [&](uint32_t v) {
      char b[4];
      store_be32(b, v);
      out.append(b, 4);
    };
    // In the 4-byte form a time keeps just its low 32 bits, so INT64_MIN is written as 0 there.
    auto putTime = [&](int64_t v) {
      char b[8];
      store_be64(b, static_cast<uint64_t>(v));
      if (timeSize == 8) {
        out.append(b, 8);
      } else {
        put32(static_cast<uint32_t>(v));
      }
    };
    // The order of the counts is fixed by the format and differs from the order of the data that
    // follows.
    for (uint32_t count : {0u, standardWall, leaps, static_cast<uint32_t>(transitions.size()),
                           static_cast<uint32_t>(types.size()), static_cast<uint32_t>(abbreviations.size())})
      put32(count);
    for (int64_t t : transitions) putTime(t);
    out.append(transitionTypes.begin(), transitionTypes.end());
    for (const Type& type : types) {
      put32(static_cast<uint32_t>(type.offset));
      out += static_cast<char>(type.isDaylight);
      out += static_cast<char>(type.abbreviation);
    }
    out += abbreviations;
    for (uint32_t i = 0; i < leaps; i++) {
      // Times and corrections both rise from record to record, so it is their number that is put
      // to the test.
      putTime(78796800 + i * 15778800);
      put32(i + 1);
    }
    out.append(standardWall, '\0');
    return out;
  }

  // Version 0 ends after the 32-bit body. Otherwise a second full header and body with 8-byte
  // times follows, then the footer between two newlines.
  std::string bytes() const {
    std::string out = body(4);
    if (version) out += body(8) + "\n" + footer + "\n";
    return out;
  }
};

// A valid base that the malformed cases change in one respect. It takes 44 + 4 + 1 + 12 + 8 = 69
// bytes.
ZoneFile minimalZone() {
  ZoneFile zone;
  zone.transitions = {0};
  zone.transitionTypes = {1};
  zone.types = {{-18000, 0, 0}, {-14400, 1, 4}};
  // The length is given because the text contains zero bytes; without it the string would end
  // after "EST" and index 4 would point past it.
  zone.abbreviations = std::string("EST\0EDT\0", 8);
  return zone;
}

std::string writeZone(const qvtest::TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir.file(name);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Zone names looked up in a temporary folder while it lives.
struct ZoneFolder {
  qvtest::TempDir dir;
  ZoneFolder() { kstzSetZoneFolder(dir.path().c_str()); }
  // Runs before the member dir is destroyed, so the lookup is not left pointing at a folder that
  // is gone.
  ~ZoneFolder() { kstzSetZoneFolder(nullptr); }
  // A copy would reset the folder when it died, while the original was still in use.
  ZoneFolder(const ZoneFolder&) = delete;
  ZoneFolder& operator=(const ZoneFolder&) = delete;
  // Returns the name, not the path, because that is what the lookup accepts.
  std::string write(const std::string& name, const std::string& bytes) {
    writeZone(dir, name, bytes);
    return name;
  }
};

TEST(TimeZone, MalformedZoneFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(ZoneFile&)> change;
    int cutBytes;  // bytes taken off the end
    bool accepted;
  };
  // The single transition is pointed at type 0, so its index stays valid and the number of types
  // alone decides.
  auto types = [](size_t n) {
    return [n](ZoneFile& z) {
      z.types.assign(n, {3600, 0, 0});
      z.transitionTypes = {0};
    };
  };
  // Transitions lie one day apart in rising order and use type 0, so nothing but their number can
  // cause a refusal.
  auto transitions = [](size_t n) {
    return [n](ZoneFile& z) {
      z.transitions.clear();
      for (size_t i = 0; i < n; i++) z.transitions.push_back(static_cast<int64_t>(i) * 86400);
      z.transitionTypes.assign(n, 0);
    };
  };
  // Keeps the first 8 bytes and pads with 'A', so both types still find their abbreviations.
  auto abbreviationBytes = [](size_t n) { return [n](ZoneFile& z) { z.abbreviations.resize(n, 'A'); }; };
  // Limits are tested as pairs, the largest count accepted and the next one refused. Indexes are
  // tested at the first value past the end: type 2 of two types, byte 8 of eight. Cutting 10 bytes
  // from the 64-bit file with an empty footer removes both newlines and the 8 abbreviation bytes
  // of the second body.
  const Case cases[] = {
      {"minimal zone, exactly full", [](ZoneFile&) {}, 0, true},
      {"one byte short", [](ZoneFile&) {}, 1, false},
      {"bad magic", [](ZoneFile& z) { z.magic = "Xxxx"; }, 0, false},
      {"20 types", types(20), 0, true},
      {"21 types", types(21), 0, false},
      {"no type", [](ZoneFile& z) { z.types.clear(); z.transitions.clear(); z.transitionTypes.clear(); }, 0, false},
      {"370 transitions", transitions(370), 0, true},
      {"371 transitions", transitions(371), 0, false},
      {"50 abbreviation bytes", abbreviationBytes(50), 0, true},
      {"51 abbreviation bytes", abbreviationBytes(51), 0, false},
      {"50 leap records", [](ZoneFile& z) { z.leaps = 50; }, 0, true},
      {"51 leap records", [](ZoneFile& z) { z.leaps = 51; }, 0, false},
      {"a standard/wall flag per type", [](ZoneFile& z) { z.standardWall = 2; }, 0, true},
      {"standard/wall flags not one per type", [](ZoneFile& z) { z.standardWall = 1; }, 0, false},
      {"type index past the types", [](ZoneFile& z) { z.transitionTypes = {2}; }, 0, false},
      {"daylight flag 2", [](ZoneFile& z) { z.types[1].isDaylight = 2; }, 0, false},
      {"abbreviation index past the bytes", [](ZoneFile& z) { z.types[1].abbreviation = 8; }, 0, false},
      {"transitions out of order",
       [](ZoneFile& z) {
         z.transitions = {86400, 0};
         z.transitionTypes = {0, 1};
       },
       0, false},
      {"64-bit body with footer", [](ZoneFile& z) { z.version = '2'; z.footer = "EST5EDT,M3.2.0,M11.1.0"; }, 0,
       true},
      {"64-bit body, footer without its newline", [](ZoneFile& z) { z.version = '2'; z.footer = "EST5"; }, 1,
       false},
      {"64-bit body cut short", [](ZoneFile& z) { z.version = '2'; z.footer = ""; }, 10, false},
      {"footer that is no rule", [](ZoneFile& z) { z.version = '2'; z.footer = "EST5EDT,M13.1.0,M11.1.0"; }, 0,
       false},
  };
  ZoneFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZoneFile file = minimalZone();
    c.change(file);
    std::string bytes = file.bytes();
    bytes.resize(bytes.size() - static_cast<size_t>(c.cutBytes));
    std::string path = dir.write("zone", bytes);
    Zone zone(kstzZoneNamed(path.c_str(), 0));
    EXPECT_EQ(static_cast<bool>(zone), c.accepted);
    // A file without the magic counts as an unknown zone rather than a damaged one, so it is left
    // out here.
    if (!c.accepted && file.magic == "TZif") {
      Zone fallen(kstzZoneNamed(path.c_str(), 1));  // there is data: no fall back
      EXPECT_FALSE(fallen);
    }
  }
  // 44 bytes or less is no zone information at all.
  std::string header = minimalZone().bytes().substr(0, 44);
  unsigned char* data = nullptr;
  // Exactly 44 bytes: a whole header with nothing after it.
  EXPECT_EQ(kstzReadZoneData(dir.write("header", header).c_str(), &data), -1);
  EXPECT_EQ(data, nullptr);
  mkdir(dir.dir.file("folder").c_str(), 0700);
  // A folder can have a valid zone name but holds no zone data.
  EXPECT_EQ(kstzReadZoneData("folder", &data), -1);
}

// Names come from SQL text: only names of the zone folder are ever opened.
TEST(TimeZone, OnlyZoneNamesAreLookedUp) {
  ZoneFolder dir;
  dir.write("zone", minimalZone().bytes());
  mkdir(dir.dir.file("Area").c_str(), 0700);
  dir.write("Area/Zone-1_+x", minimalZone().bytes());
  for (const char* name : {"zone", "Area/Zone-1_+x", "utc"}) EXPECT_TRUE(Zone(kstzZoneNamed(name, 0))) << name;
  const std::string absolute = dir.dir.file("zone");
  const std::string longName = "Area/" + std::string(123, 'x');  // 128 bytes
  // Some of these, such as "./zone", "Area/../zone" and "Area//Zone-1_+x", lead to files just
  // written, so their refusal must come from the name and not from a missing file.
  const char* refused[] = {absolute.c_str(), "../zone", "Area/../zone", "./zone", "Area//Zone-1_+x", "Area/",
                           "/etc/passwd", "Area/./Zone-1_+x", "zone.txt", "zo ne", "", longName.c_str()};
  for (const char* name : refused) {
    unsigned char* data = nullptr;
    EXPECT_EQ(kstzReadZoneData(name, &data), -1) << name;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(kstzZoneNamed(name, 0), nullptr) << name;
    EXPECT_FALSE(kstzIsZoneName(name)) << name;
  }
  // 127 bytes is the longest name accepted; longName above has one more.
  EXPECT_TRUE(kstzIsZoneName(std::string(127, 'x').c_str()));
  // A file that is not zone information is an unknown zone.
  dir.write("passwd", "root:x:0:0:root:/root:/bin/bash\n" + std::string(64, '#'));
  // The name itself is acceptable here, so it is the content that gets refused.
  EXPECT_EQ(kstzZoneNamed("passwd", 0), nullptr);
}

// The rules cover quoted names, a zone without daylight time, changes before midnight or past 24
// hours, and days given by number in the year. Offsets in a footer count westward, so "EST5" is
// five hours behind UTC and "CET-1" one hour ahead.
TEST(TimeZone, FooterRulesAgreeWithTheCLibrary) {
  // One transition at 1970 hands every later instant to the footer's rule.
  const char* footers[] = {
      "EST5EDT,M3.2.0,M11.1.0",       "AEST-10AEDT,M10.1.0,M4.1.0/3", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
      "IST-2IDT,M3.4.4/26,M10.5.0",   "XXX3YYY,J60/2,300/3",          "<+13>-13",
      "CET-1CEST-2:30,M3.5.0,M10.5.0/3", "<+0330>-3:30<+0430>,J79/24,J263/24",
  };
  std::vector<int64_t> instants;
  // Seven hours and one second per step, so the samples drift through the times of day.
  for (int64_t t = 0; t < 4102444800; t += 3600 * 7 + 1) instants.push_back(t);  // to 2100
  qvtest::TempDir dir;
  std::vector<std::string> paths;
  for (const char* footer : footers) {
    ZoneFile file;
    file.version = '2';
    file.transitions = {0};
    file.transitionTypes = {0};
    file.types = {{0, 0, 0}};
    file.abbreviations = std::string("ZZZ\0", 4);
    file.footer = footer;
    // Numbered names keep the files apart. The full path is stored because the C library needs it
    // in TZ.
    paths.push_back(writeZone(dir, "footer" + std::to_string(paths.size()), file.bytes()));
  }
  expectAgreement(paths, instants);
}

TEST(TimeZone, FooterRuleHoldsAtTheEndsOfTime) {
  // Whole 400-year cycles away from a known instant the rule must say the
  // same, up to the largest and smallest instants there are. The one
  // transition lies at the earliest instant, so the rule covers them all.
  ZoneFile file;
  file.version = '2';
  file.transitions = {INT64_MIN};
  file.transitionTypes = {0};
  file.types = {{-18000, 0, 0}};
  file.abbreviations = std::string("EST\0", 4);
  file.footer = "EST5EDT,M3.2.0,M11.1.0";
  ZoneFolder dir;
  Zone zone(kstzZoneNamed(dir.write("zone", file.bytes()).c_str(), 0));
  ASSERT_TRUE(zone);
  // 400 Gregorian years have 146097 days, exactly 20871 weeks, so dates and weekdays both repeat
  // and a rule such as "second Sunday of March" falls on the same dates.
  const int64_t cycle = int64_t{146097} * 86400;
  struct Case {
    const char* what;
    int64_t known;
    int offset;
  };
  const Case cases[] = {
      {"summer", 1625140800, -14400},  // 2021-07-01 12:00 UTC
      {"winter", 1610712000, -18000},  // 2021-01-15 12:00 UTC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(kstzOffsetAtTime(zone.get(), c.known), c.offset);
    // The division drops the remainder, so this adds as many whole cycles as fit without passing
    // INT64_MAX.
    int64_t latest = c.known + (INT64_MAX - c.known) / cycle * cycle;
    EXPECT_EQ(kstzOffsetAtTime(zone.get(), latest), c.offset);
    // The distance down to INT64_MIN can exceed what a signed value holds, so it is computed
    // unsigned.
    uint64_t span = static_cast<uint64_t>(c.known) - static_cast<uint64_t>(INT64_MIN);
    // The remainder is less than one cycle, so the sum cannot overflow, and the result lies a
    // whole number of cycles before the known instant.
    int64_t earliest = INT64_MIN + static_cast<int64_t>(span % static_cast<uint64_t>(cycle));
    EXPECT_EQ(kstzOffsetAtTime(zone.get(), earliest), c.offset);
  }
  // The extremes are not whole cycles from a known instant, so the test asks just for one of the
  // zone's two offsets.
  for (int64_t end : {INT64_MAX, INT64_MIN}) {
    int offset = kstzOffsetAtTime(zone.get(), end);
    EXPECT_TRUE(offset == -18000 || offset == -14400) << offset;
  }
}

TEST(TimeZone, LocalZoneName) {
  struct Case {
    const char* tz;  // NULL: unset
    size_t size;
    std::string expected;
  };
  // The expected name when /etc/localtime is no link or leads outside the zone folder.
  std::string fromLink = "UTC";
  char target[1024];
  ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
  if (length > 0) {
    // readlink does not terminate the text; the size passed above leaves room for this zero.
    target[length] = 0;
    // 20 is the length of the folder prefix, so what remains is the zone name.
    if (strncmp(target, "/usr/share/zoneinfo/", 20) == 0) fromLink = target + 20;
  }
  // Size 7 holds six characters and the terminating zero, so "Europe/Paris" is cut to "Europe". An
  // empty TZ gives an empty name, unlike an unset one, which leads to the link.
  const Case cases[] = {
      {"Europe/Paris", 64, "Europe/Paris"},
      {"Europe/Paris", 7, "Europe"},
      {"", 64, ""},
      {nullptr, 64, fromLink},
  };
  for (const Case& c : cases) {
    ChildResult result = qvtest::RunInChild([&] {
      if (c.tz) {
        setenv("TZ", c.tz, 1);
      } else {
        unsetenv("TZ");
      }
      char buffer[64];
      // The brackets make an empty name distinguishable from no output.
      printf("[%s]", qvctzLocalTimeZoneName(buffer, c.size));
    });
    EXPECT_EQ(result.out, "[" + c.expected + "]") << (c.tz ? c.tz : "unset");
  }
}

}  // namespace
