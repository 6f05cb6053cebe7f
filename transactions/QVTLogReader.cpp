#include "QVTLogReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSDiagnostics.h"
#include "KSFile.h"

namespace {

// --- Default input operations -------------------------------------------------------------

// Records are mostly small, so one read() fills a buffer that serves many
// of them; a seek drops what is buffered. A short read at the end of a log
// still being written is retried on the next call, as without the buffer.
constexpr size_t kReadAhead = 65536;

struct DefaultStream {
  char path[1024];
  int descriptor;
  size_t at, end;  // unread bytes of ahead
  uint8_t ahead[kReadAhead];
};

void* defaultOpen(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* s = new DefaultStream;
  snprintf(s->path, sizeof s->path, "%s", path);
  s->descriptor = fd;
  s->at = s->end = 0;
  return s;
}

void defaultClose(void* stream) {
  auto* s = static_cast<DefaultStream*>(stream);
  if (::close(s->descriptor) != 0) ksBugCheck("Cannot close input file (%s)", s->path);
  delete s;
}

int64_t defaultRead(void* stream, void* buffer, uint32_t count) {
  auto* s = static_cast<DefaultStream*>(stream);
  if (!s || s->descriptor < 0) ksBugCheck("defaultRead: No file");
  auto* out = static_cast<uint8_t*>(buffer);
  if (s->end - s->at >= count) {  // the usual case: a record within the buffer
    memcpy(out, s->ahead + s->at, count);
    s->at += count;
    return count;
  }
  uint32_t got = 0;
  while (got < count) {
    if (s->at < s->end) {
      const size_t n = std::min(s->end - s->at, size_t(count - got));
      memcpy(out + got, s->ahead + s->at, n);
      s->at += n;
      got += uint32_t(n);
      continue;
    }
    // A large rest goes straight to the caller's buffer.
    const bool direct = count - got >= kReadAhead;
    const ssize_t n =
        direct ? ::read(s->descriptor, out + got, count - got) : ::read(s->descriptor, s->ahead, kReadAhead);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (direct) {
      got += uint32_t(n);
    } else {
      s->at = 0;
      s->end = size_t(n);
    }
  }
  return got;
}

int64_t defaultSize(void* stream) {
  auto* s = static_cast<DefaultStream*>(stream);
  if (!s || s->descriptor < 0) ksBugCheck("defaultSize: No file");
  struct stat info;
  if (fstat(s->descriptor, &info) != 0) return 0;
  return info.st_size;
}

int defaultSeek(void* stream, uint64_t offset) {
  auto* s = static_cast<DefaultStream*>(stream);
  if (!s || s->descriptor < 0) ksBugCheck("defaultSeek: No file");
  if (offset > uint64_t(defaultSize(stream))) return 0;
  s->at = s->end = 0;
  return lseek(s->descriptor, off_t(offset), SEEK_SET) == off_t(offset);
}

void defaultFree(QVTLogInputOps* ops) { delete ops; }

// --- Small helpers --------------------------------------------------------------------------

std::string mainPath(const QVTTransactionLogReader* r, const std::string& generation) {
  return r->directory + "/" + generation + "/" + QVTLogMainName;
}

void setPosition(QVTLogPosition* p, const std::string& generation, uint64_t offset) {
  snprintf(p->generation, sizeof p->generation, "%s", generation.c_str());
  p->offset = offset;
}

bool isNullId(const uint32_t id[3]) { return id[0] == 0 && id[1] == 0 && id[2] == 0; }

void popInput(QVTTransactionLogReader* r) {
  QVTLogInput* top = r->current;
  if (!top || top == r->mainInput) return;
  r->current = top->below;
  if (top->stream) r->ops->close(top->stream);
  delete top;
}

void closeInputs(QVTTransactionLogReader* r) {
  while (r->current && r->current != r->mainInput) popInput(r);
  if (r->mainInput) {
    if (r->mainInput->stream) r->ops->close(r->mainInput->stream);
    delete r->mainInput;
  }
  r->mainInput = r->current = nullptr;
}

// Texts of a mark are copied to their terminator only: a mark is copied at
// every commit point, and its session room is mostly empty.
template <size_t N>
void copyText(char (&to)[N], const char* from) {
  const size_t length = strnlen(from, N - 1);
  memcpy(to, from, length);
  to[length] = 0;
}

void copyMark(QVTLogMark* to, const QVTLogMark& from) {
  to->number = from.number;
  to->fromTran = from.fromTran;
  copyText(to->time, from.time);
  copyText(to->session, from.session);
}

void commitPoint(QVTLogReaderEntry* e) {
  QVTTransactionLogReader* r = e->reader;
  r->saved[0] = r->saved[1];
  r->saved[1] = r->saved[2];
  r->saved[2] = r->mainInput->position;
  r->committedPosition = r->position;
  copyMark(&r->committedMark, e->header);
}

// Reopens the main log at P2 after damage, so the next read starts at the
// transaction that was being read.
void resetReader(QVTTransactionLogReader* r, int32_t code) {
  popInput(r);
  QVTLogInput* in = r->mainInput;
  const QVTLogPosition& p2 = r->saved[2];
  if (strcmp(p2.generation, in->position.generation) != 0) {
    r->generation = p2.generation;
    if (in->stream) r->ops->close(in->stream);
    in->stream = r->ops->open(mainPath(r, r->generation).c_str());
    in->knownSize = 0;
    if (!in->stream) ksBugCheck("resetReader: Cannot re-open main");
    setPosition(&in->position, r->generation, 0);
    qvttlEmptyMark(&in->firstMark);
    in->firstFromTran = 0;
  }
  in->position.offset = p2.offset;
  in->reset = 1;
  r->errorCode = code;
  if (!r->ops->seek || !r->ops->seek(in->stream, p2.offset)) r->errorCode = QVTLogStatusCannotReset;
}

// Whether the input's file reaches end. The size is asked again only when
// the size last seen falls short: a log only grows while it is read, and a
// file cut shorter since shows as a short read.
bool withinSize(QVTTransactionLogReader* r, QVTLogInput* in, uint64_t end) {
  if (end <= in->knownSize) return true;
  const int64_t size = r->ops->size(in->stream);
  in->knownSize = size > 0 ? uint64_t(size) : 0;
  return end <= in->knownSize;
}

// Whether the main log is one the writer ended ("--Stat:" and its trailer,
// or a bare "--Stop:", at its end): such a file never grows again. Moves
// the stream; callers reposition it.
bool mainLogEnded(QVTTransactionLogReader* r) {
  QVTLogInput* in = r->mainInput;
  if (!in || !in->stream || !r->ops->size || !r->ops->seek) return false;
  const int64_t size = r->ops->size(in->stream);
  if (size < int64_t(4 + QVTLogTagLength)) return false;
  uint8_t tail[4 + QVTLogTagLength];
  if (r->ops->seek(in->stream, uint64_t(size) - sizeof tail) &&
      r->ops->read(in->stream, tail, sizeof tail) == int64_t(sizeof tail) &&
      load_be32(tail) == (QVTLogControlBit | QVTLogTagLength) && memcmp(tail + 4, "\n--Stop: ", QVTLogTagLength) == 0)
    return true;
  char text[QVTLogStatusRecordLimit + 1];
  uint64_t start;
  return qvttlStatusRecordAtEnd(r, in->stream, uint64_t(size), text, &start);
}

// Final damage (see the header): the reader stops, keeps code and says once
// which transaction and file. The main input is marked reset, so nothing
// takes the place where the damage was met for the log's end.
int stopOnDamage(QVTLogReaderEntry* e, int32_t code, const char* what) {
  QVTTransactionLogReader* r = e->reader;
  QVTLogInput* in = r->current;
  const std::string file =
      r->generation + "/" + (in && in != r->mainInput ? std::string(in->position.generation) : QVTLogMainName);
  const uint64_t offset = in ? in->position.offset : 0;
  popInput(r);
  if (r->mainInput) r->mainInput->reset = 1;
  char text[1024];
  if (e->textSize != 0)
    snprintf(text, sizeof text, "Transaction %u in transaction log file %s is corrupted at offset %" PRIu64 ": %s",
             e->header.number, file.c_str(), offset, what);
  else
    snprintf(text, sizeof text,
             "Transaction log file %s is corrupted at offset %" PRIu64 ", after transaction %u: %s", file.c_str(),
             offset, r->committedMark.number, what);
  r->damageText = text;
  r->damaged = r->errorCode = code;
  e->recordLength = 0;
  e->consumed = e->textSize = 0;
  ksLogMessage("%s", text);
  return 0;
}

// Whether the main log, nobody having ended it, holds nothing but zeros
// from offset to its end: a record that does not parse there is one whose
// length word reached the disk while bytes of it past a sector boundary did
// not (a crash before the sync), never one a sync covered, since everything
// the writer wrote after it would show. The reader is left where it was.
bool onlyZerosFrom(QVTTransactionLogReader* r, uint64_t offset) {
  QVTLogInput* in = r->current;
  if (in != r->mainInput || !r->ops->seek || !r->ops->size || mainLogEnded(r)) return false;
  const int64_t size = r->ops->size(in->stream);
  if (size < 0 || uint64_t(size) < offset || !r->ops->seek(in->stream, offset)) return false;
  bool zeros = true;
  uint8_t buffer[4096];
  for (uint64_t at = offset; zeros && at < uint64_t(size);) {
    const uint32_t want = uint32_t(std::min<uint64_t>(sizeof buffer, uint64_t(size) - at));
    const int64_t got = r->ops->read(in->stream, buffer, want);
    // A read that fails cannot show zeros: damage, as before.
    if (got <= 0) {
      zeros = false;
      break;
    }
    for (int64_t i = 0; zeros && i < got; i++) zeros = buffer[i] == 0;
    at += uint64_t(got);
  }
  if (!r->ops->seek(in->stream, in->position.offset)) return false;
  return zeros;
}

constexpr int kMostLooks = 8;  // a word only fills in: a few looks settle it

// A read that meets the writer storing a length word may see some of the
// word's bytes still zero: a file's reads and writes are not atomic to each
// other. Everything after a transaction's first word was written before
// it, so only that word can be caught so; one that makes no sense is read
// again before it is judged. True when the word at `at` now reads other
// than `word`: the stream is then at `at`, else back at `after`.
bool wordChanged(QVTTransactionLogReader* r, QVTLogInput* in, uint64_t at, uint32_t word, uint64_t after,
                 int* looks) {
  if (!r->ops->seek || ++*looks > kMostLooks || !r->ops->seek(in->stream, at)) return false;
  uint8_t again[4];
  const bool changed = r->ops->read(in->stream, again, 4) == 4 && load_be32(again) != word;
  if (!r->ops->seek(in->stream, changed ? at : after)) {
    r->errorCode = QVTLogStatusCannotReset;
    return false;
  }
  return changed;
}

// Reads one framed record from the current input into the entry. 1 with
// record length 0 at the end of the main log; 0 on damage: code 12 and a
// reset to P2 in a tail still being written, else final (stopOnDamage).
int nextRecord(QVTLogReaderEntry* e) {
  QVTTransactionLogReader* r = e->reader;
  e->recordLength = 0;
  int looks = 0;
  for (;;) {
    QVTLogInput* in = r->current;
    uint8_t word[4];
    const int64_t got = r->ops->read(in->stream, word, 4);
    if (got == 0) {
      if (in != r->mainInput) {
        // The file was whole when "--File:" named it.
        if (e->consumed < e->textSize)
          return stopOnDamage(e, QVTLogStatusCorrupted, "the transaction's file ends before its text size");
        popInput(r);
        continue;
      }
      return 1;
    }
    bool damaged = got != 4;
    uint32_t w = 0, length = 0;
    // Between transactions of a file nobody ended, a word of 0 is where the
    // writer has not written yet (it keeps zeros ahead of its end): the end,
    // as at the file's, read again from there next time.
    if (!damaged && load_be32(word) == 0 && in == r->mainInput && e->consumed == e->textSize &&
        r->ops->seek && !mainLogEnded(r)) {
      if (!r->ops->seek(in->stream, in->position.offset)) r->errorCode = QVTLogStatusCannotReset;
      return 1;
    }
    if (!damaged) {
      w = load_be32(word);
      length = w & QVTLogLengthMask;
      if (r->ops->size) damaged = length == 0 || !withinSize(r, in, in->position.offset + 4 + length);
    }
    if (!damaged) {
      e->record.resize(size_t(length) + 1);
      damaged = r->ops->read(in->stream, e->record.data(), length) != int64_t(length);
    }
    if (damaged) {
      e->recordLength = 0;
      if (in != r->mainInput)
        return stopOnDamage(e, QVTLogStatusCorrupted, "a record of the transaction's file is cut short");
      // The "--Tran:" found every byte of its transaction in the file;
      // unless they are the zeros a writer keeps ahead of its end (a word
      // of 0: not yet written), they were finished.
      const bool unwritten = got == 4 && w == 0;
      if (got == 4 && !unwritten && in == r->mainInput && e->consumed == e->textSize &&
          wordChanged(r, in, in->position.offset, w, in->position.offset, &looks))
        continue;
      if (r->ops->size && e->consumed < e->textSize && !unwritten)
        return stopOnDamage(e, QVTLogStatusCorrupted, "a record reaches past its transaction's bytes");
      if (mainLogEnded(r)) return stopOnDamage(e, QVTLogStatusCorrupted, "a record is cut short in an ended file");
      resetReader(r, QVTLogStatusCorrupted);
      return 0;
    }
    e->record[length] = 0;
    e->recordLength = length;
    e->recordWord = w;
    in->position.offset += uint64_t(length) + 4;
    r->errorCode = 0;
    return 1;
  }
}

bool parseU32(const char*& p, uint32_t* out) {
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFu) return false;
    p++;
  }
  *out = uint32_t(v);
  return true;
}

struct TranFields {
  uint32_t number, serial, textSize, following;
  uint64_t position;
  char time[QVTLogTimeTextSize];
  const char* session;  // in the record, up to its first NUL
  size_t sessionLength;
};

// The "--Tran:"/"--Prev:" forms: number, time, then 5, 4 or 3 numbers
// (serial, sizes and a 64-bit end; sizes and a 64-bit end; sizes and a
// 32-bit end) and the session text up to the final newline. A session text
// begins with its signed catalog key and a comma or a semicolon, so it is
// never a number.
bool parseTran(const char* text, uint32_t length, TranFields* f) {
  if (length < QVTLogTagLength + 1 || text[length - 1] != '\n') return false;
  const char* p = text + QVTLogTagLength;
  const char* end = text + length - 1;
  if (!parseU32(p, &f->number) || *p++ != ' ') return false;
  const char* t = p;
  while (p < end && *p != ' ') p++;
  if (p >= end || p == t || size_t(p - t) >= sizeof f->time) return false;
  memcpy(f->time, t, size_t(p - t));
  f->time[p - t] = 0;
  p++;
  uint32_t n[5];
  int count = 0;
  for (;;) {
    const char* q = p;
    uint32_t v;
    if (count == 5 || !parseU32(q, &v) || *q != ' ') break;
    n[count++] = v;
    p = q + 1;
  }
  if (p >= end || *p == ',' || size_t(end - p) >= QVTLogSessionTextSize) return false;
  f->session = p;
  f->sessionLength = strnlen(p, size_t(end - p));
  f->serial = 0;
  switch (count) {
    case 5:
      f->serial = n[0];
      f->textSize = n[1];
      f->following = n[2];
      f->position = uint64_t(n[3]) << 32 | n[4];
      return true;
    case 4:
      f->textSize = n[0];
      f->following = n[1];
      f->position = uint64_t(n[2]) << 32 | n[3];
      return true;
    case 3:
      f->textSize = n[0];
      f->following = n[1];
      f->position = n[2];
      return true;
    default:
      return false;
  }
}

// The field of a one-field record: the text after the tag, without a
// trailing newline.
std::string field(const QVTLogReaderEntry* e) {
  const char* text = reinterpret_cast<const char*>(e->record.data());
  uint32_t length = e->recordLength;
  if (length > QVTLogTagLength && text[length - 1] == '\n') length--;
  if (length <= QVTLogTagLength) return std::string();
  return std::string(text + QVTLogTagLength, length - QVTLogTagLength);
}

std::string lastComponent(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool parseDbId(QVTTransactionLogReader* r, const std::string& text) {
  char hex[32], name[1100];
  unsigned keyId = 0;
  if (text.size() > 1000) return false;
  const int got = sscanf(text.c_str(), "%31s %1099s 0x%x", hex, name, &keyId);
  if (got < 2 || strlen(hex) != 24) return false;
  uint32_t id[3];
  for (int i = 0; i < 3; i++) {
    char part[9];
    memcpy(part, hex + 8 * i, 8);
    part[8] = 0;
    char* stop = nullptr;
    id[i] = uint32_t(strtoul(part, &stop, 16));
    if (*stop) return false;
  }
  if (!isNullId(r->identifier) && !isNullId(id) && memcmp(id, r->identifier, sizeof id) != 0) return false;
  const char* at = strrchr(name, '@');
  if (!at || at == name || strlen(name) > 1023) return false;
  memcpy(r->identifier, id, sizeof id);
  r->databaseName.assign(name, size_t(at - name));
  r->hostName = at + 1;
  r->keyId = got == 3 ? uint32_t(keyId) : 0;
  return true;
}

bool openMain(QVTTransactionLogReader* r) {
  QVTLogInput* in = r->mainInput;
  if (in->stream) r->ops->close(in->stream);
  in->stream = r->ops->open(mainPath(r, r->generation).c_str());
  in->knownSize = 0;
  setPosition(&in->position, r->generation, 0);
  qvttlEmptyMark(&in->firstMark);
  in->firstFromTran = 0;
  in->reset = 0;
  r->versionText.clear();
  r->versionNumber = 0;
  r->continuationSeen = 0;
  r->stopped = 0;
  r->formText.clear();
  r->continuationText.clear();
  r->errorCode = in->stream ? 0 : QVTLogStatusFileNotFound;
  r->saved[1] = in->position;
  return in->stream != nullptr;
}

constexpr uint64_t kSector = 512;

// Whether the main log is one the writer did not end, the stream left
// where it was.
bool mainLogOpenEnded(QVTTransactionLogReader* r) {
  QVTLogInput* in = r->mainInput;
  if (!r->ops->seek) return false;
  const bool ended = mainLogEnded(r);
  return r->ops->seek(in->stream, in->position.offset) && !ended;
}

// Whether the record just read, outside any transaction of a main log
// nobody ended, is a "--Tran:" whose length word lay across a sector
// boundary and lost its bytes before it in a crash: the control bit gone,
// it reads as a data record. A word a sync covered has that bit, so the
// word, and everything written after it, was never synced: the end, as a
// torn record is. Asked before the record is deciphered.
bool tornTranWord(QVTLogReaderEntry* e) {
  QVTTransactionLogReader* r = e->reader;
  QVTLogInput* in = r->current;
  if (in != r->mainInput || e->textSize != 0 || (e->recordWord >> 24) != 0 ||
      e->recordLength < QVTLogTagLength || memcmp(e->record.data(), "\n--Tran: ", QVTLogTagLength) != 0)
    return false;
  const uint64_t start = in->position.offset - e->recordLength - 4;
  return start % kSector > kSector - 4 && mainLogOpenEnded(r);
}

// Whether the record just read, in a main log nobody ended, holds the zeros
// of a sector a crash lost while it kept bytes written after it: then the
// record's transaction was never synced, nor anything after it, and this
// is the torn end. The texts of a transaction hold no zero byte (its
// statements and its "--Tran:" are text; a value's raw bytes follow its
// "#<" header, and an enciphered log's records are not looked at; other
// control records are left as they are), so the first zero's run
// must begin at the text's start or a sector boundary and end at its end
// or a boundary. Asked before the record is deciphered.
bool lostSectorIn(QVTLogReaderEntry* e) {
  QVTTransactionLogReader* r = e->reader;
  QVTLogInput* in = r->current;
  const uint8_t* text = e->record.data();
  const uint32_t length = e->recordLength;
  const bool control = (e->recordWord & QVTLogControlBit) != 0;
  // Of the control records, a "--Tran:", or one that lost its tag.
  if (in != r->mainInput || r->keyId != 0 || length == 0 || (!control && text[0] == '#') ||
      (control && text[0] != 0 && (length < QVTLogTagLength || memcmp(text, "\n--Tran: ", QVTLogTagLength) != 0)))
    return false;
  const auto* zero = static_cast<const uint8_t*>(memchr(text, 0, length));
  if (!zero) return false;
  const uint64_t at = in->position.offset - length;
  uint32_t from = uint32_t(zero - text), to = from;
  while (to < length && text[to] == 0) to++;
  return (from == 0 || (at + from) % kSector == 0) && (to == length || (at + to) % kSector == 0) &&
         mainLogOpenEnded(r);
}

void decipher(QVTLogReaderEntry* e) {
  QVTTransactionLogReader* r = e->reader;
  if (!r->cipher || kscCipherKeyId(r->cipher) != r->keyId) return;
  std::vector<uint8_t> plain(e->recordLength);
  kscDecipherRecord(r->cipher, int32_t(r->identifier[0]), e->serial, e->record.data(), plain.data(), e->recordLength);
  memcpy(e->record.data(), plain.data(), e->recordLength);
}

}  // namespace

const char* qvttlStatusText(int32_t code, int32_t* severity) {
  static const char* const texts[] = {"No error",
                                      "No transaction log",
                                      "Transaction log file not found",
                                      "Transaction log directory not found",
                                      "Cannot reset transaction log file",
                                      "Cannot seek in transaction log file",
                                      "Cannot skip in transaction log file",
                                      "Cannot write transaction log file",
                                      "Unexpected databaseID in transaction log",
                                      "Transaction not in transaction log",
                                      "Unexpected entry in transaction log file",
                                      "Last transaction in transaction log file is incomplete",
                                      "Transaction in transaction log file is corrupted"};
  const bool known = code >= 0 && code <= QVTLogStatusCorrupted;
  if (severity) *severity = code == 0 ? 0 : (!known || code == 7 || code == 8) ? 2 : 1;
  return known ? texts[code] : "Unknown status";
}

QVTLogInputOps* qvttlDefaultInputOps() {
  return new QVTLogInputOps{defaultOpen, defaultClose, defaultRead, defaultSize, defaultSeek, defaultFree};
}

bool qvttlIsGenerationName(const char* name) {
  static_assert(QVTLogGenerationNameLimit < QVTLogGenerationNameSize);
  return strlen(name) <= QVTLogGenerationNameLimit && !strchr(name, '/') &&
         ksfMatchPattern(QVTLogGenerationPattern, name);
}

std::vector<std::string> qvttlGenerationFolders(const char* directory) {
  std::vector<std::string> names;
  KSFDirectory* listing = ksfOpenDirectory(directory);
  if (!listing) return names;
  while (ksfNextEntry(listing, QVTLogGenerationPattern)) {
    std::vector<char> buffer(ksfEntryNameLength(listing, 0) + 1);
    const std::string name(buffer.data(), ksfEntryName(listing, 0, buffer.data()));
    if (qvttlIsGenerationName(name.c_str()) && ksfIsDirectory((std::string(directory) + "/" + name).c_str()))
      names.push_back(name);
  }
  ksfCloseDirectory(listing);
  std::sort(names.begin(), names.end());
  return names;
}

QVTTransactionLogReader* qvttlNewReader(const uint32_t identifier[3], const char* directory, const char* generation,
                                        const char* keyText) {
  auto* r = new QVTTransactionLogReader{};
  memcpy(r->identifier, identifier, sizeof r->identifier);
  r->directory = directory;
  if (generation) r->generation = generation;
  r->ops = qvttlDefaultInputOps();
  qvttlEmptyMark(&r->committedMark);
  if (keyText) r->cipher = r->ownCipher = kscCipherFromText(keyText);
  if (!qvttlScanDirectories(r)) {
    qvttlCloseReader(r);
    return nullptr;
  }
  return r;
}

QVTTransactionLogReader* qvttlOpenReader(const char* path, const char* keyText) {
  static const uint32_t none[3] = {0, 0, 0};
  struct stat info;
  const std::string p = path;
  if (stat((p + "/" + QVTLogMainName).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    std::string folder = p;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    return qvttlNewReader(none, parent.c_str(), name.c_str(), keyText);
  }
  if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
  return qvttlNewReader(none, path, nullptr, keyText);
}

int qvttlScanDirectories(QVTTransactionLogReader* r) {
  DIR* d = opendir(r->directory.c_str());
  if (!d) {
    r->errorCode = QVTLogStatusDirectoryNotFound;
    return 0;
  }
  r->generations.clear();
  while (dirent* e = readdir(d)) {
    if (!qvttlIsGenerationName(e->d_name)) continue;
    struct stat info;
    const std::string g = r->directory + "/" + e->d_name;
    if (stat(g.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && stat((g + "/" + QVTLogMainName).c_str(), &info) == 0)
      r->generations.push_back(e->d_name);
  }
  closedir(d);
  std::sort(r->generations.begin(), r->generations.end(), std::greater<>());
  return 1;
}

void qvttlResetReaderFiles(QVTTransactionLogReader* r) {
  closeInputs(r);
  r->damaged = 0;
  r->damageText.clear();
  r->generation.clear();
  r->versionText.clear();
  r->formText.clear();
  r->continuationText.clear();
}

void qvttlCloseReader(QVTTransactionLogReader* r) {
  if (!r) return;
  closeInputs(r);
  if (r->ops) r->ops->free(r->ops);
  kscReleaseCipher(r->ownCipher);
  delete r;
}

QVTLogReaderEntry* qvttlOpenGeneration(QVTTransactionLogReader* r) {
  if (r->generation.empty()) {
    if (r->generations.empty()) {
      r->errorCode = QVTLogStatusNoLog;
      return nullptr;
    }
    r->generation = r->generations.front();
  }
  closeInputs(r);
  r->damaged = 0;
  r->damageText.clear();
  auto* e = new QVTLogReaderEntry{};
  qvttlEmptyMark(&e->header);
  e->reader = r;
  r->mainInput = r->current = new QVTLogInput{};
  openMain(r);
  r->saved[2] = r->saved[0] = r->saved[1];
  return e;
}

int qvttlReadEntry(QVTLogReaderEntry* e, int follow) {
  QVTTransactionLogReader* r = e->reader;
  if (!r->mainInput || !r->mainInput->stream || r->damaged) {
    if (r->damaged) r->errorCode = r->damaged;
    e->recordLength = 0;
    return 0;
  }
  int pendingSession = -1;  // the "afterwards" of the nested reads
  bool pendingContinued = false;
  auto finish = [&](int result) {
    if (pendingSession >= 0) e->sessionChanged = pendingSession;
    if (pendingContinued) r->continued = 1;
    return result;
  };
  int looks = 0;
  // Whether the record just read began a transaction of the main log and
  // its word reads otherwise now: then it is read again.
  auto lookAgain = [&] {
    QVTLogInput* in = r->current;
    if (in != r->mainInput || e->textSize != 0) return false;
    const uint64_t after = in->position.offset, at = after - e->recordLength - 4;
    if (!wordChanged(r, in, at, e->recordWord, after, &looks)) return false;
    in->position.offset = at;
    e->recordLength = 0;
    e->consumed = 0;
    return true;
  };
  for (;;) {
    if (e->consumed == e->textSize) e->consumed = e->textSize = 0;
    e->sessionChanged = 0;
    if (!nextRecord(e)) return finish(r->errorCode != 0 ? 0 : 1);
    r->continued = 0;
    if (e->recordLength == 0) break;
    if (tornTranWord(e) || lostSectorIn(e)) {
      if (lookAgain()) continue;
      e->recordLength = 0;
      e->consumed = e->textSize = 0;
      resetReader(r, QVTLogStatusCorrupted);
      return finish(0);
    }
    const char* text = reinterpret_cast<const char*>(e->record.data());
    // A "%08u.sql" file holds data records only: control records there are
    // data, so a file cannot name itself or another and loop.
    const bool control = (e->recordWord & QVTLogControlBit) != 0 && e->recordLength >= QVTLogTagLength &&
                         r->current == r->mainInput;
    const std::string_view tag = control ? std::string_view(text, QVTLogTagLength) : std::string_view();
    if (tag == "\n--Tran: " || tag == "\n--Prev: ") {
      TranFields f;
      if (parseTran(text, e->recordLength, &f)) {
        const bool isTran = tag == "\n--Tran: ";
        const size_t had = strnlen(e->header.session, sizeof e->header.session);
        const bool sameSession = had == f.sessionLength && memcmp(e->header.session, f.session, had) == 0;
        pendingSession = had != 0 && !sameSession;
        e->header.number = f.number;
        if (isTran) e->header.fromTran = 1;
        copyText(e->header.time, f.time);
        if (!sameSession) {
          memcpy(e->header.session, f.session, f.sessionLength);
          e->header.session[f.sessionLength] = 0;
        }
        e->serial = f.serial;
        e->textSize = isTran ? f.textSize : 0;
        e->consumed = 0;
        e->recordLength = 0;
        QVTLogInput* in = r->mainInput;
        if (r->ops->size && !withinSize(r, in, in->position.offset + f.following)) {
          if (mainLogEnded(r))
            return finish(stopOnDamage(e, QVTLogStatusCorrupted, "its bytes reach past the end of an ended file"));
          resetReader(r, QVTLogStatusIncomplete);
          e->textSize = e->consumed = 0;
          return finish(1);
        }
        r->position = f.position;
        r->followingSize = f.following;
        if (!isTran) commitPoint(e);
        if (in->firstMark.number == 0 || !in->firstFromTran) {
          copyMark(&in->firstMark, e->header);
          in->firstFromTran = isTran;
        }
        continue;
      }
    } else if (tag == "\n--File: ") {
      const std::string name = lastComponent(field(e));
      e->recordLength = 0;
      void* stream = nullptr;
      if (!name.empty() && name.size() <= 15 && name != "." && name != "..")
        stream = r->ops->open((r->directory + "/" + r->generation + "/" + name).c_str());
      // The file is synced and renamed before this record is written: one
      // that is missing or of another size than the text is damage.
      if (!stream) return finish(stopOnDamage(e, QVTLogStatusFileNotFound, "its transaction file is missing"));
      const int64_t size = r->ops->size ? r->ops->size(stream) : -1;
      if (size >= 0 && uint64_t(size) != uint64_t(e->textSize) - e->consumed) {
        r->ops->close(stream);
        return finish(stopOnDamage(e, QVTLogStatusCorrupted, "its transaction file is not as long as its text"));
      }
      auto* pushed = new QVTLogInput{};
      pushed->below = r->current;
      pushed->stream = stream;
      setPosition(&pushed->position, name, 0);
      qvttlEmptyMark(&pushed->firstMark);
      r->current = pushed;
      continue;
    } else if (tag == "\n--Cont: ") {
      std::string next = lastComponent(field(e));
      e->recordLength = 0;
      if (!follow) {
        r->continuationText = next;
        r->continuationSeen = 1;
        return finish(1);
      }
      if (!qvttlIsGenerationName(next.c_str())) {
        r->errorCode = QVTLogStatusFileNotFound;
        return finish(0);
      }
      // Generations are named by their start time, so a continuation names
      // a greater one; anything else would loop through the same files.
      if (next <= r->generation) {
        r->errorCode = QVTLogStatusUnexpectedEntry;
        return finish(0);
      }
      popInput(r);
      r->generation = next;
      if (!openMain(r)) return finish(0);
      pendingContinued = true;
      continue;
    } else if (tag == "\n--Vers: ") {
      r->versionText = field(e);
      r->versionNumber = int32_t(strtol(r->versionText.c_str(), nullptr, 10));
      e->recordLength = 0;
      commitPoint(e);
      continue;
    } else if (tag == "\n--Form: ") {
      r->formText = field(e);
      e->recordLength = 0;
      commitPoint(e);
      continue;
    } else if (tag == "\n--SetT: ") {
      // Only a whole number is a switch: a replay follows it.
      const std::string f = field(e);
      uint64_t to = 0;
      bool digits = !f.empty() && f.size() <= 10;
      for (size_t i = 0; digits && i < f.size(); i++) {
        digits = f[i] >= '0' && f[i] <= '9';
        to = to * 10 + uint64_t(f[i] - '0');
      }
      digits = digits && to <= 0xFFFFFFFFu;
      if (digits) {
        r->switchSeen = 1;
        r->switchAfter = e->header.number;
        r->switchTo = uint32_t(to);
      }
      e->recordLength = 0;
      continue;
    } else if (tag == "\n--Stop: ") {
      r->stopped = 1;
      e->recordLength = 0;
      return finish(1);
    } else if (tag == "\n--DbId: ") {
      const std::string f = field(e);
      e->recordLength = 0;
      if (!parseDbId(r, f)) {
        r->errorCode = QVTLogStatusForeignDatabase;
        return finish(0);
      }
      commitPoint(e);
      continue;
    } else if (tag == "\n--DbPw: " || tag == "\n--SyPw: ") {
      if (e->textSize != 0) e->consumed += e->recordLength + 4;
      e->recordLength = 0;
      continue;
    } else if (tag == "\n--Stat: ") {
      // Its trailer repeats the length word; a reader never returns it.
      uint8_t trailer[4];
      QVTLogInput* in = r->current;
      if (r->ops->read(in->stream, trailer, 4) == 4) in->position.offset += 4;
      e->recordLength = 0;
      continue;
    }
    // A data record, or a control record that does not parse: outside a
    // transaction, damage unless the word was caught being written.
    if (lookAgain()) continue;
    decipher(e);
    e->consumed += e->recordLength + 4;
    break;
  }
  if (e->consumed == e->textSize) {
    commitPoint(e);
    return finish(1);
  }
  if (e->consumed > e->textSize) {
    // A record torn by a crash at the end of a file still being written:
    // the end, as a record cut short there is.
    if (onlyZerosFrom(r, r->current->position.offset)) {
      e->recordLength = 0;
      e->consumed = e->textSize = 0;
      resetReader(r, QVTLogStatusCorrupted);
      return finish(0);
    }
    return finish(stopOnDamage(e, QVTLogStatusUnexpectedEntry, "its records hold more bytes than its text size"));
  }
  return finish(1);
}

int qvttlNextStatement(QVTLogReaderEntry* e) {
  if (!e) return 0;
  if (e->reader->damaged) return qvttlReadEntry(e, 1);
  if (e->consumed < e->textSize) return qvttlReadEntry(e, 1);
  e->recordLength = 0;
  return 1;
}

int qvttlSkipTransaction(QVTLogReaderEntry* e) {
  if (!e) return 0;
  QVTTransactionLogReader* r = e->reader;
  if (r->damaged) return 0;
  if (e->consumed != e->textSize) {
    if (r->current == r->mainInput) {
      QVTLogInput* in = r->mainInput;
      // A crafted following size below what was read would seek backwards
      // and read the same records again.
      const uint64_t to = in->position.offset + r->followingSize - e->consumed;
      if (e->consumed > r->followingSize || !r->ops->seek || !r->ops->seek(in->stream, to)) {
        r->errorCode = QVTLogStatusCannotSkip;
        return 0;
      }
      in->position.offset = to;
    } else {
      popInput(r);
    }
    e->consumed = e->textSize;
  }
  commitPoint(e);
  return 1;
}

int qvttlReadIndexFile(const char* directory, const char* generation, uint64_t header[2], uint64_t* lastPosition,
                       uint64_t* lastNumber) {
  const std::string path = std::string(directory) + "/" + generation + "/" + QVTLogIndexName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat info;
  bool valid = false;
  if (fstat(fd, &info) == 0 && info.st_size >= int64_t(QVTLogIndexHeaderSize + QVTLogIndexEntrySize)) {
    const uint64_t size = uint64_t(info.st_size);
    uint8_t head[16], last[8];
    if (pread(fd, head, 16, 0) == 16 && pread(fd, last, 8, off_t(size - 8)) == 8) {
      header[0] = load_be64(head);
      header[1] = load_be64(head + 8);
      *lastPosition = load_be64(last);
      const uint64_t n = (size - QVTLogIndexHeaderSize) / QVTLogIndexEntrySize;
      *lastNumber = header[0] + header[1] * (n - 1);
      // A zero step or a first number off the step could not have been
      // written, and would make the arithmetic below meaningless.
      valid = size == QVTLogIndexHeaderSize + QVTLogIndexEntrySize * n && header[1] != 0 &&
              header[0] % header[1] == 0 && *lastNumber >= header[0] && *lastNumber <= 0xFFFFFFFFu;
    }
  }
  if (::close(fd) != 0) ksBugCheck("Cannot close index file (%s)", path.c_str());
  if (valid) return 1;
  if (rename(path.c_str(), (path + ".OLD").c_str()) == 0)
    ksLogMessage("Renaming %s", path.c_str());
  else
    ksLogMessage("Failed to rename %s", path.c_str());
  return 0;
}

bool qvttlStatusRecordAtEnd(QVTTransactionLogReader* r, void* stream, uint64_t size,
                            char (&text)[QVTLogStatusRecordLimit + 1], uint64_t* start) {
  if (!r->ops->seek || !r->ops->size || size < 8 || !r->ops->seek(stream, size - 4)) return false;
  uint8_t word[4];
  if (r->ops->read(stream, word, 4) != 4) return false;
  const uint32_t length = load_be32(word) & QVTLogLengthMask;
  if (length > QVTLogStatusRecordLimit || size <= uint64_t(length) + 8) return false;
  *start = size - length - 8;
  uint8_t lead[4];
  if (!r->ops->seek(stream, *start) || r->ops->read(stream, lead, 4) != 4 ||
      (load_be32(lead) & QVTLogLengthMask) != length || r->ops->read(stream, text, length) != int64_t(length))
    return false;
  text[length] = 0;
  return strncmp(text, "\n--Stat: ", QVTLogTagLength) == 0;
}

namespace {

// The position the index holds in slot k, 0 when it cannot be read.
uint64_t indexSlot(const QVTTransactionLogReader* r, uint64_t k) {
  const std::string path = r->directory + "/" + r->generation + "/" + QVTLogIndexName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t bytes[8];
  uint64_t offset = 0;
  if (pread(fd, bytes, 8, off_t(QVTLogIndexHeaderSize + QVTLogIndexEntrySize * k)) == 8) offset = load_be64(bytes);
  if (::close(fd) != 0) ksBugCheck("positionViaIndex: Cannot close index file (%s)", path.c_str());
  return offset;
}

enum class IndexRead { Done, Failed, Incomplete };

// Reads the transaction at offset, which the index named; on failure the
// entry and the reader are as they were.
IndexRead readAtIndex(QVTLogReaderEntry* e, uint64_t offset) {
  QVTTransactionLogReader* r = e->reader;
  popInput(r);
  QVTLogInput* in = r->mainInput;
  const QVTLogPosition before = in->position;
  const QVTLogPosition savedBefore[3] = {r->saved[0], r->saved[1], r->saved[2]};
  if (!r->ops->seek || !r->ops->seek(in->stream, offset)) return IndexRead::Failed;
  // An index that points at no "--Tran:" record is damaged: stay where the
  // entry was rather than end the process.
  uint8_t peek[4 + QVTLogTagLength];
  const bool atTran = r->ops->read(in->stream, peek, sizeof peek) == int64_t(sizeof peek) &&
                      (load_be32(peek) & QVTLogControlBit) && memcmp(peek + 4, "\n--Tran: ", QVTLogTagLength) == 0;
  if (!atTran || !r->ops->seek(in->stream, offset)) {
    r->ops->seek(in->stream, before.offset);
    return IndexRead::Failed;
  }
  in->position.offset = offset;
  r->saved[2] = in->position;
  r->saved[1] = r->saved[2];
  const QVTLogMark headerBefore = e->header;
  const uint32_t sizeBefore = e->textSize, consumedBefore = e->consumed;
  const int resetBefore = in->reset;
  e->consumed = e->textSize = 0;
  const int read = qvttlReadEntry(e, 1);
  const bool incomplete = read && r->errorCode == QVTLogStatusIncomplete;
  if (!read || incomplete) {
    popInput(r);
    if (r->ops->seek(in->stream, before.offset)) in->position = before;
    in->reset = resetBefore;
    memcpy(r->saved, savedBefore, sizeof savedBefore);
    e->header = headerBefore;
    e->textSize = sizeBefore;
    e->consumed = consumedBefore;
    e->recordLength = 0;
    // Damage met here is met again by a caller that reads on from where
    // the entry was; until then the reader is as it was.
    r->errorCode = r->damaged = 0;
    r->damageText.clear();
    return incomplete ? IndexRead::Incomplete : IndexRead::Failed;
  }
  r->committedMark = e->header;
  return IndexRead::Done;
}

}  // namespace

QVTLogReaderEntry* positionViaIndex(QVTLogReaderEntry* e, uint32_t number) {
  if (!e || e->reader->damaged) return e;
  QVTTransactionLogReader* r = e->reader;
  uint64_t header[2], lastPosition, lastNumber;
  if (!r->mainInput || !qvttlReadIndexFile(r->directory.c_str(), r->generation.c_str(), header, &lastPosition,
                                           &lastNumber))
    return e;
  if (number < header[0]) return e;
  uint64_t k = (std::min<uint64_t>(number, lastNumber) - header[0]) / header[1];
  uint64_t offset = number >= lastNumber ? lastPosition : indexSlot(r, k);
  // A transaction the index names but that a crash cut short is not taken
  // as read: the entry goes to the slot before, so that the caller reads up
  // to the short tail and finds where the last whole transaction ended.
  while (offset != 0) {
    if (readAtIndex(e, offset) != IndexRead::Incomplete || k == 0) break;
    offset = indexSlot(r, --k);
  }
  return e;
}

int qvttlSeekEnd(QVTLogReaderEntry* e) {
  positionViaIndex(e, 0xFFFFFFFFu);
  qvttlSkipTransaction(e);
  int result;
  for (;;) {
    result = qvttlReadEntry(e, 1);
    if (!result || e->recordLength == 0) break;
    const bool continued = e->reader->continued;
    qvttlSkipTransaction(e);
    if (continued) positionViaIndex(e, 0xFFFFFFFFu);
  }
  return result;
}

void qvttlFreeEntry(QVTLogReaderEntry* e) { delete e; }

QVTTransactionLogReader* qvttlEntryReader(QVTLogReaderEntry* e) {
  static QVTTransactionLogReader none{};
  return e ? e->reader : &none;
}

int qvttlReaderStopped(const QVTTransactionLogReader* r) { return r->stopped; }
int qvttlReaderVersionSwitch(const QVTTransactionLogReader* r, uint32_t* after, uint32_t* to) {
  if (!r->switchSeen) return 0;
  *after = r->switchAfter;
  *to = r->switchTo;
  return 1;
}
const char* qvttlReaderErrorText(const QVTTransactionLogReader* r) {
  return r->errorCode ? qvttlStatusText(r->errorCode, nullptr) : nullptr;
}
const char* qvttlReaderDamageText(const QVTTransactionLogReader* r) {
  return r->damaged ? r->damageText.c_str() : nullptr;
}
void qvttlSetReaderCipher(QVTTransactionLogReader* r, KSCipher* cipher) { r->cipher = cipher; }
uint32_t qvttlReaderKeyId(const QVTTransactionLogReader* r) { return r->keyId; }
KSCipher* qvttlReaderCipher(const QVTTransactionLogReader* r) { return r->cipher; }
const char* qvttlReaderDirectory(const QVTTransactionLogReader* r) { return r ? r->directory.c_str() : "(Null)"; }
const char* qvttlReaderCurrentDirectory(const QVTTransactionLogReader* r) { return r->generation.c_str(); }

int qvttlReaderPhaseContext(const QVTTransactionLogReader* r, uint8_t* context, uint32_t size) {
  const uint32_t need = uint32_t(strlen(r->saved[0].generation)) + 8;
  if (need > size) ksBugCheck("Unexpected phaseContextLength (%u vs %u)", need, size);
  if (context) qvttlFillPhaseContext(context, size, r->saved[0].offset, r->saved[0].generation);
  return 1;
}
