/*
 * Describes each generation of a log folder and uses those descriptions to open an entry at a
 * transaction number. qvttlListDirectories walks the generations newest first with a reader of its
 * own, and qvttlDescribeDirectory fills one status from the closing status record or, failing
 * that, by reading the transactions. qvttlFetchTransaction picks a generation from that list, then
 * moves by index and by reading on to the number. The order of the list matters, since the choice
 * among several fitting generations rests on it.
 */
#include "QVTLogLookup.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "KSByteOrder.h"
#include "QVTLogWriter.h"

namespace {

// An identifier of three zero words means not known and matches every other, so a reader opened by
// path alone accepts any database.
bool idsMatch(const uint32_t a[3], const uint32_t b[3]) {
  const bool aNull = !a[0] && !a[1] && !a[2], bNull = !b[0] && !b[1] && !b[2];
  return aNull || bNull || memcmp(a, b, 3 * sizeof(uint32_t)) == 0;
}

void initStatus(QVTLogStatus* s, const std::string& directory) {
  *s = QVTLogStatus{};
  snprintf(s->firstTime, sizeof s->firstTime, "%s", QVTLogUnknownTime);
  snprintf(s->lastTime, sizeof s->lastTime, "%s", QVTLogUnknownTime);
  s->databaseName = s->hostName = QVTLogUnknownTime;
  s->otherDatabase = 1;
  s->directoryName = directory;
}

std::string lastComponent(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The status record at the end of a generation's main log, when its
// framing holds (qvttlStatusRecordAtEnd).
bool readStatusRecord(QVTTransactionLogReader* r, QVTLogStatus* s, uint64_t size) {
  char text[QVTLogStatusRecordLimit + 1];
  uint64_t start = 0;
  if (!qvttlStatusRecordAtEnd(r, r->mainInput->stream, size, text, &start)) return false;
  void* stream = r->mainInput->stream;
  unsigned first, last, hi, lo;
  int stop = 0;
  char firstTime[QVTLogTimeTextSize], lastTime[QVTLogTimeTextSize];
  const int got = sscanf(text, "\n--Stat: %u %19s %u %19s %u %u %d", &first, firstTime, &last, lastTime, &hi, &lo,
                         &stop);
  // Seven fields carry a 64-bit size in two words: 1 and 20 give 4294967316. With five or six, the
  // size is the single word in hi, and a sixth field, read into lo, is the stop flag: 4096 and 1
  // mean size 4096, stopped.
  if (got == 7) {
    s->size = uint64_t(hi) << 32 | lo;
  } else if (got >= 5) {
    s->size = hi;
    stop = got == 6 ? int(lo) : 0;
  } else {
    return false;
  }
  s->firstNumber = first;
  s->lastNumber = last;
  snprintf(s->firstTime, sizeof s->firstTime, "%s", firstTime);
  snprintf(s->lastTime, sizeof s->lastTime, "%s", lastTime);
  s->stopped = stop == 1;
  // The "--Cont:" before it names the next generation.
  const uint64_t back = start < 1034 ? start : 1034;
  char before[1035];
  if (back && r->ops->seek(stream, start - back) && r->ops->read(stream, before, uint32_t(back)) == int64_t(back)) {
    // Searches backwards through the text just before the status record. A byte that is zero or
    // has its high bit set belongs to a length word or is not plain text, so the search ends there
    // and does not run on into older records. The lower bound of 7 keeps the comparison inside the
    // buffer.
    for (int64_t i = int64_t(back) - 1; i >= 7; i--) {
      if (static_cast<signed char>(before[i]) <= 0) break;
      if (before[i] == ':' && memcmp(before + i - 7, "\n--Cont", 7) == 0) {
        std::string field(before + i + 1, size_t(int64_t(back) - i - 1));
        if (!field.empty() && field[0] == ' ') field.erase(0, 1);
        while (!field.empty() && field.back() == '\n') field.pop_back();
        s->next = lastComponent(field);
        break;
      }
    }
  }
  return true;
}

}  // namespace

void qvttlDescribeDirectory(QVTTransactionLogReader* r, QVTLogStatus* s, int check) {
  initStatus(s, r->generation);
  uint32_t saved[3];
  memcpy(saved, r->identifier, sizeof saved);
  // With the identifier cleared, the reader accepts a "--DbId:" of any database, so a foreign
  // generation is described and flagged instead of failing.
  memset(r->identifier, 0, sizeof r->identifier);
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  if (!e) {
    s->errorText = qvttlStatusText(r->errorCode, nullptr);
    return;
  }
  // Continuations are not followed, so the status covers this generation alone.
  if (!qvttlReadEntry(e, 0)) {
    s->errorText = qvttlStatusText(r->errorCode, nullptr);
    qvttlFreeEntry(e);
    return;
  }
  const uint64_t noted = r->mainInput->position.offset;
  memcpy(s->identifier, r->identifier, sizeof s->identifier);
  s->otherDatabase = !idsMatch(saved, r->identifier);
  if (!r->databaseName.empty()) s->databaseName = r->databaseName;
  if (!r->hostName.empty()) s->hostName = r->hostName;
  s->versionText = r->versionText;
  s->previous = r->formText;
  s->next = r->continuationText;
  s->directoryName = r->mainInput->position.generation;
  const uint64_t size = r->ops->size ? uint64_t(r->ops->size(r->mainInput->stream)) : 0;
  s->size = size;
  if (e->recordLength == 0) {
    s->lastNumber = e->header.number;
    s->stopped = r->stopped;
    qvttlFreeEntry(e);
    return;
  }
  if (!check && readStatusRecord(r, s, size)) {
    qvttlFreeEntry(e);
    return;
  }
  s->next.clear();
  // Looking for the status record moved the stream. It must go back to just after what the entry
  // has read, or the next skip and read would start from the wrong place.
  r->ops->seek(r->mainInput->stream, noted);
  r->mainInput->position.offset = noted;
  s->firstNumber = e->header.number;
  snprintf(s->firstTime, sizeof s->firstTime, "%s", e->header.time);
  // Jumps to the last transaction the index can reach, leaving only the tail to read. A check must
  // see every number, so it does without the jump.
  if (!check) positionViaIndex(e, 0xFFFFFFFFu);
  uint32_t previous = e->header.number;
  int ok = 1;
  for (;;) {
    qvttlSkipTransaction(e);
    ok = qvttlReadEntry(e, 0);
    if (!ok || e->recordLength == 0) break;
    // Keeps the first gap only: for 5, 6, 9, 12 gapAfter is 6.
    if (check && e->header.number != previous + 1 && !s->gapAfter) s->gapAfter = previous;
    previous = e->header.number;
  }
  if (check && s->gapAfter) s->errorText = QVTLogOutOfSequence;
  if (r->continuationSeen) s->next = r->continuationText;
  s->lastNumber = e->header.number;
  snprintf(s->lastTime, sizeof s->lastTime, "%s", e->header.time);
  s->size = r->position;
  s->stopped = r->stopped;
  // A read error replaces the out of sequence text.
  if (r->errorCode) s->errorText = qvttlStatusText(r->errorCode, nullptr);
  // First number 0 tells qvttlFetchTransaction that no transaction number can be found in this
  // generation.
  if (s->firstNumber == 0xFFFFFFFFu && s->lastNumber == s->firstNumber) s->firstNumber = 0;
  qvttlFreeEntry(e);
}

QVTLogStatusList* qvttlListDirectories(QVTTransactionLog* writer, const char* path, uint32_t most, int check) {
  QVTTransactionLogReader* r = qvttlOpenReader(path, nullptr);
  if (!r) return nullptr;
  auto* list = new QVTLogStatusList{};
  std::vector<std::string> names = r->generations;
  if (names.empty() && !r->generation.empty()) names.push_back(r->generation);
  if (most && most < names.size()) names.resize(most);
  for (const std::string& name : names) {
    // The reset also clears the generation name, so it has to come before the new name is set.
    qvttlResetReaderFiles(r);
    r->generation = name;
    QVTLogStatus s;
    if (writer && writer->generation && name == writer->generation) {
      initStatus(&s, name);
      memcpy(s.identifier, writer->identifier, sizeof s.identifier);
      s.otherDatabase = 0;
      s.databaseName = writer->databaseName ? writer->databaseName : "";
      s.hostName = writer->hostName ? writer->hostName : "";
      s.versionText = writer->versionText ? writer->versionText : "";
      s.size = writer->logical;
      s.lastNumber = writer->lastMark.number;
      // Until a transaction has reached the file, the first number stays 0 and both times stay
      // "(Unknown)".
      if (writer->lastMark.number != 0 && writer->transactionInFile) {
        s.firstNumber = writer->firstMark.number;
        snprintf(s.firstTime, sizeof s.firstTime, "%s", writer->firstMark.time);
        snprintf(s.lastTime, sizeof s.lastTime, "%s", writer->lastMark.time);
      }
    } else {
      qvttlDescribeDirectory(r, &s, check);
    }
    list->statuses.push_back(s);
  }
  qvttlCloseReader(r);
  if (!list->statuses.empty() && list->statuses[0].lastNumber != 0xFFFFFFFFu)
    list->lastNumber = list->statuses[0].lastNumber;
  return list;
}

void qvttlFreeStatusList(QVTLogStatusList* list) { delete list; }

QVTLogReaderEntry* qvttlFetchTransaction(QVTTransactionLogReader* r, uint32_t n) {
  if (r->generation.empty() || !r->generations.empty()) {
    QVTLogStatusList* list = qvttlListDirectories(nullptr, r->directory.c_str(), 0, 0);
    const QVTLogStatus* taken = nullptr;
    if (list) {
      for (const QVTLogStatus& s : list->statuses) {
        if (!idsMatch(s.identifier, r->identifier)) continue;
        if (n == QVTLogLowestFirst) {
          // A status without a first number is only a stopgap that the next matching one replaces.
          if (!taken || taken->firstNumber == 0 || (s.firstNumber != 0 && s.firstNumber < taken->firstNumber))
            taken = &s;
        } else if (n == QVTLogOldest) {
          taken = &s;
        } else if (n == 0) {
          // Walks back along the chain: with C newest, B naming C and A naming B, the result is A.
          // A generation that does not name the one taken is passed over.
          if (!taken || s.next == taken->directoryName) taken = &s;
        } else if (s.firstNumber != 0 && ((s.firstNumber <= n && n <= s.lastNumber) || s.lastNumber + 1 == n)) {
          // A generation holding 10 to 20 also fits 21, the number that would follow. If a newer
          // one starts at 21, it comes earlier in the list and is taken first.
          taken = &s;
          break;
        }
      }
    }
    // Copied because taken points into the list freed next.
    std::string chosen = taken ? taken->directoryName : std::string();
    qvttlFreeStatusList(list);
    if (chosen.empty()) return nullptr;
    qvttlResetReaderFiles(r);
    r->generation = chosen;
  }
  QVTLogReaderEntry* e = qvttlOpenGeneration(r);
  if (!e) return nullptr;
  if (!qvttlReadEntry(e, 1)) {
    qvttlFreeEntry(e);
    qvttlResetReaderFiles(r);
    return nullptr;
  }
  if (n == 0 || n == QVTLogLowestFirst || n == QVTLogOldest) return e;
  positionViaIndex(e, n);
  // Past a linked version switch right after n - 1, its first transaction
  // stands where n would.
  const auto switchedBefore = [&] {
    // With a switch from 50 to 100 after transaction 50, a request for 51 stops at 101.
    return r->switchSeen && r->switchAfter + 1 == n && e->header.number == r->switchTo + 1;
  };
  // A mark from "--Prev:" names the transaction before the next one, hence the comparison with
  // number + 1. If the log ends or a read fails first, the entry is still returned, with record
  // length 0, which callers must test.
  while (e->recordLength != 0 && (e->header.fromTran ? e->header.number != n : e->header.number + 1 != n) &&
         !switchedBefore()) {
    qvttlSkipTransaction(e);
    if (!qvttlReadEntry(e, 1) || e->recordLength == 0) break;
  }
  return e;
}
