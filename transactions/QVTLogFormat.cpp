#include "QVTLogFormat.h"

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "KSByteOrder.h"

namespace {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  va_list arguments;
  va_start(arguments, pattern);
  char small[600];
  va_list again;
  va_copy(again, arguments);
  const int length = vsnprintf(small, sizeof small, pattern, arguments);
  va_end(arguments);
  std::string text;
  if (length < int(sizeof small)) {
    text.assign(small, size_t(length));
  } else {
    text.resize(size_t(length) + 1);
    vsnprintf(text.data(), text.size(), pattern, again);
    text.resize(size_t(length));
  }
  va_end(again);
  return text;
}

uint32_t high(uint64_t value) { return uint32_t(value >> 32); }
uint32_t low(uint64_t value) { return uint32_t(value); }

// A record that prints a position that counts its own length: start from a
// guess and reformat until the length it counted is the length it has. The
// length only grows with the position, so the loop ends within a few turns.
template <typename Make>
std::string fixedPoint(Make make) {
  uint32_t guess = 0;
  for (;;) {
    std::string text = make(guess);
    if (text.size() == guess) return text;
    guess = uint32_t(text.size());
  }
}

}  // namespace

void qvttlEmptyMark(QVTLogMark* mark) {
  memset(mark, 0, sizeof *mark);
  snprintf(mark->time, sizeof mark->time, "%s", QVTLogUnknownTime);
  snprintf(mark->session, sizeof mark->session, "%s", QVTLogUnknownTime);
}

std::string qvttlVersText(const char* version) { return format("\n--Vers: %s\n", version ? version : ""); }
std::string qvttlFormText(const char* generation) { return format("\n--Form: %s\n", generation ? generation : ""); }

std::string qvttlDbIdText(const uint32_t identifier[3], const char* name, const char* host, uint32_t keyId) {
  return format("\n--DbId: %08x%08x%08x %s@%s 0x%08x", identifier[0], identifier[1], identifier[2],
                name ? name : "", host ? host : "", keyId);
}

std::string qvttlFileText(uint32_t number) { return format("\n--File: %08u.sql\n", number); }
std::string qvttlSetTText(uint32_t number) { return format("\n--SetT: %u", number); }
std::string qvttlContText(const char* generation) { return format("\n--Cont: %s\n", generation ? generation : ""); }
std::string qvttlStopText() { return "\n--Stop: "; }

std::string qvttlStatText(const QVTLogMark& first, const QVTLogMark& last, uint64_t size, int32_t stop) {
  return format("\n--Stat: %u %s %u %s %u %u %d\n", first.number, first.time, last.number, last.time, high(size),
                low(size), stop);
}

std::string qvttlSessionText(int32_t catalog, const char* schema, const char* user, const char* zone) {
  // Written at every commit: no printf.
  std::string text = std::to_string(catalog);
  text += ';';
  const char* names[] = {schema, user, zone};
  for (int i = 0; i < 3; i++) {
    const char* name = names[i] ? names[i] : QVTLogNullText;
    if (i) text += ',';
    const size_t length = strlen(name);
    text += std::to_string(length);
    text += ':';
    text.append(name, length);
  }
  return text;
}

namespace {

// A decimal number of at most 10 digits at p, within [p, end).
bool readDecimal(const char*& p, const char* end, uint64_t* value) {
  const char* start = p;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9' && p - start < 10) v = v * 10 + uint64_t(*p++ - '0');
  *value = v;
  return p > start;
}

bool readCatalog(const char*& p, const char* end, int32_t* catalog) {
  const bool negative = p < end && *p == '-';
  if (negative) p++;
  uint64_t v = 0;
  if (!readDecimal(p, end, &v) || v > (negative ? 0x80000000u : 0x7FFFFFFFu)) return false;
  *catalog = negative ? int32_t(-int64_t(v)) : int32_t(v);
  return true;
}

}  // namespace

bool qvttlParseSessionText(const char* text, QVTLogSession* session) {
  const char* p = text;
  const char* end = text + strlen(text);
  if (!readCatalog(p, end, &session->catalog) || p == end) return false;
  if (*p == ';') {
    p++;
    std::string* names[] = {&session->schema, &session->user, &session->zone};
    for (int i = 0; i < 3; i++) {
      uint64_t length = 0;
      if (i && (p == end || *p++ != ',')) return false;
      if (!readDecimal(p, end, &length) || p == end || *p++ != ':' || length > uint64_t(end - p)) return false;
      names[i]->assign(p, size_t(length));
      p += length;
    }
    return p == end;
  }
  if (*p != ',') return false;
  const std::string rest(p + 1, end);
  const size_t zoneStart = rest.rfind(',');
  if (zoneStart == std::string::npos || zoneStart == 0) return false;
  const size_t userStart = rest.rfind(',', zoneStart - 1);
  if (userStart == std::string::npos) return false;
  session->schema = rest.substr(0, userStart);
  session->user = rest.substr(userStart + 1, zoneStart - userStart - 1);
  session->zone = rest.substr(zoneStart + 1);
  return true;
}

std::string qvttlTranText(uint32_t number, const char* time, uint32_t serial, uint32_t textSize,
                          uint32_t following, uint64_t logicalStart, uint64_t extra, const char* session) {
  // Formatted at every commit, without printf: only the end position's two
  // numbers depend on the record's own length, so the rest is formatted
  // once and the fixed point is sought over their digits alone.
  std::string head = "\n--Tran: ";
  auto appendNumber = [&head](uint32_t value) {
    char digits[12];
    head.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
    head += ' ';
  };
  appendNumber(number);
  head += time;
  head += ' ';
  appendNumber(serial);
  appendNumber(textSize);
  appendNumber(following);
  const size_t sessionLength = strlen(session);
  char end[24];
  char* endStop = end;
  auto formatEnd = [&](uint32_t length) {
    const uint64_t at = logicalStart + length + 4 + following + extra;
    endStop = std::to_chars(end, end + 10, high(at)).ptr;  // ten digits at most
    *endStop++ = ' ';
    endStop = std::to_chars(endStop, end + sizeof end, low(at)).ptr;
    return uint32_t(head.size() + size_t(endStop - end) + 1 + sessionLength + 1);
  };
  uint32_t guess = 0;
  for (uint32_t length = formatEnd(guess); length != guess; length = formatEnd(guess)) guess = length;
  std::string text;
  text.reserve(guess);
  text += head;
  text.append(end, size_t(endStop - end));
  text += ' ';
  text.append(session, sessionLength);
  text += '\n';
  return text;
}

std::string qvttlPrevText(const QVTLogMark& mark, uint64_t physicalStart) {
  return fixedPoint([&](uint32_t length) {
    const uint64_t after = physicalStart + length + 4;
    return format("\n--Prev: %u %s %u %u %u %u %s\n", mark.number, mark.time, 0u, 0u, high(after), low(after),
                  mark.session);
  });
}

uint64_t qvttlStatLogicalSize(uint64_t logicalBefore, uint32_t endLength, const QVTLogMark& first,
                              const QVTLogMark& last) {
  // The size counts the status record itself, whose text prints the size:
  // formatted with one-digit zeros, it grows by the digits of the size less one.
  const uint64_t statLength = qvttlStatText(first, last, 0, 0).size();
  const uint64_t q = logicalBefore + endLength + 4 + statLength + 8;
  char digits[32];
  const int d = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(q));
  return q + uint64_t(d) - 1;
}

std::string qvttlSpillName(uint32_t serial) { return format("%08u.sql2", serial); }
std::string qvttlTransactionFileName(uint32_t number) { return format("%08u.sql", number); }

namespace {

constexpr size_t kSecondLength = 19;  // "yyyy_mm_dd-hh_mm_ss"
constexpr int kCountsPerSecond = 100;  // the bare name, then "_01" to "_99"
// Names tried before the rotation is refused: enough for a clock set back
// to newest's second and ten seconds of names past it, few enough that a
// folder full of strange names costs little.
constexpr int kNameTries = 11 * kCountsPerSecond;

// second ("yyyy_mm_dd-hh_mm_ss") one second on, as a calendar count (no
// clock change moves it); empty when second is not of that form or the
// year would pass 9999.
std::string nextSecond(const std::string& second) {
  if (second.size() != kSecondLength) return std::string();
  for (size_t i = 0; i < kSecondLength; i++) {
    const char expected = i == 10 ? '-' : (i == 4 || i == 7 || i == 13 || i == 16) ? '_' : '0';
    if (expected == '0' ? (second[i] < '0' || second[i] > '9') : second[i] != expected) return std::string();
  }
  auto field = [&](size_t at, size_t length) { return std::stoi(second.substr(at, length)); };
  struct tm t{};
  t.tm_year = field(0, 4) - 1900;
  t.tm_mon = field(5, 2) - 1;
  t.tm_mday = field(8, 2);
  t.tm_hour = field(11, 2);
  t.tm_min = field(14, 2);
  t.tm_sec = field(17, 2) + 1;
  const time_t value = timegm(&t);
  struct tm out{};
  // A fifth year digit would make no generation name.
  if (value == time_t(-1) || !gmtime_r(&value, &out) || out.tm_year + 1900 > 9999) return std::string();
  return format("%04d_%02d_%02d-%02d_%02d_%02d", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday, out.tm_hour,
                out.tm_min, out.tm_sec);
}

}  // namespace

std::string qvttlChooseGeneration(const std::string& base, const std::string& newest, size_t limit,
                                  const std::function<bool(const std::string&)>& exists) {
  std::string second = base.substr(0, kSecondLength);
  const std::string newestSecond = newest.size() > 2 ? newest.substr(2, kSecondLength) : std::string();
  if (second < newestSecond) second = newestSecond;
  for (int tries = 0; tries < kNameTries && !second.empty(); second = nextSecond(second)) {
    for (int count = 0; count < kCountsPerSecond; count++, tries++) {
      const std::string name = "L_" + second + (count == 0 ? std::string() : format("_%02d", count));
      if (name.size() <= limit && name > newest && !exists(name)) return name;
    }
  }
  return std::string();
}

bool qvttlFillPhaseContext(uint8_t* context, uint32_t size, uint64_t position, const char* generation) {
  const size_t length = strlen(generation);
  if (length + 8 > size) return false;
  store_be64(context, position);
  memcpy(context + 8, generation, length);
  if (length + 8 < size) context[8 + length] = 0;
  return true;
}
