// Reply streams of the client protocol as sections (frames, batches, raw
// object bytes) and the kinds of damage the reply tests apply to them, with
// a watchdog that ends a run whose case does not finish. Shared by the
// client library's and the terminal's reply tests.
#pragma once

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "FakeServer.h"

// The sanitizer runtime (and its death callback) is there only in a build
// with the address sanitizer.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_SANITIZER_DEATH_CALLBACK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QV_SANITIZER_DEATH_CALLBACK)
#define QV_SANITIZER_DEATH_CALLBACK 1
#endif
#ifdef QV_SANITIZER_DEATH_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

namespace qvctest {

// The case under way, named when a sanitizer ends the process.
inline char* currentReplyCase() {
  static char text[512];
  return text;
}

#ifdef QV_SANITIZER_DEATH_CALLBACK
inline void nameCurrentReplyCase() { fprintf(stderr, "while running reply case: %s\n", currentReplyCase()); }
#endif

// One piece of what the server sends: a frame (length word and text), a
// batch (length word and bytes) or raw object bytes (no length word).
struct Section {
  enum Kind { Frame, BatchBytes, Raw } kind;
  std::string body;
};

inline std::string word(uint32_t value) { return Batch::integer(value, 4); }

inline std::string serialize(const std::vector<Section>& sections) {
  std::string out;
  for (const Section& s : sections) {
    if (s.kind != Section::Raw) out += word(static_cast<uint32_t>(s.body.size()));
    out += s.body;
  }
  return out;
}

// Offsets of the length words of a serialized stream, with their sections.
inline std::vector<std::pair<size_t, size_t>> lengthWords(const std::vector<Section>& sections) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t at = 0;
  for (size_t i = 0; i < sections.size(); i++) {
    if (sections[i].kind != Section::Raw) {
      out.emplace_back(at, i);
      at += 4;
    }
    at += sections[i].body.size();
  }
  return out;
}

// A 24-digit object handle whose last eight digits are the size.
inline std::string handleDigits(uint32_t size) {
  char digits[32];
  snprintf(digits, sizeof digits, "0000000000000001%08X", size);
  return digits;
}

// One column per kind of value, and rows holding each; quoted texts hold
// doubled quotes and separators, which the damage may cut.
inline const char* const kColumns =
    "meta=(15,\"C\",(\"S\"\"$\",\"T~\",\"A\",\"A\",1,2,31,2),(_NA,_NA,_NA,\"B\",0,10,30),"
    "(_NA,_NA,_NA,\"C$~\"\"),(_NA,\",0,16,0),"
    "(_NA,_NA,_NA,\"D\",0,7,12,10,2),(_NA,_NA,_NA,\"E\",0,21),(_NA,_NA,_NA,\"F\",0,20),(_NA,_NA,_NA,\"G\",0,13),"
    "(_NA,_NA,_NA,\"H\",0,15,0),(_NA,_NA,_NA,\"I\",0,25),(_NA,_NA,_NA,\"J\",0,24),(_NA,_NA,_NA,\"K\",0,12,16),"
    "(_NA,_NA,_NA,\"L\",0,23,63,2),(_NA,_NA,_NA,\"M\",0,6,53),(_NA,_NA,_NA,\"N\",0,19,5,2,5,6),"
    "(_NA,_NA,_NA,\"O\",0,17,0))";

inline std::string rows(int first, int count) {
  Batch batch;
  for (int i = first; i < first + count; i++) {
    batch.add(Batch::value(Batch::integer(i, 4))).add(Batch::text("row " + std::to_string(i)));
    batch.add(Batch::value(Batch::seconds(86400 * i + 5) + Batch::zonePart(false, 0)));
    batch.add(Batch::value(Batch::number(123456 + i, -2, i % 2)));
    batch.add(Batch::lengthForm(1) + std::string(1, 5) + "bytes");
    batch.add(Batch::value(handleDigits(40)));
    batch.add(Batch::value(Batch::seconds(86400 * 365)));
    batch.add(Batch::value(Batch::seconds(3600) + Batch::zonePart(true, 7200)));
    batch.add(Batch::value(Batch::integer(2, 1)) + Batch::value(Batch::integer(31, 1)) +
              Batch::value(Batch::integer(-7, 4)));
    batch.add(Batch::value(Batch::seconds(5)) + Batch::value(Batch::seconds(6)));
    batch.add(i % 2 ? Batch::null() : Batch::value("\x0f\xf0"));
    batch.add(Batch::value(Batch::integer(-5000000000LL, 8)));
    batch.add(Batch::value(Batch::number(31415, -4, false)));
    batch.add(Batch::value(Batch::number(90061, 0, false)));
    batch.add(Batch::value(Batch::seconds(7200) + Batch::zonePart(false, 3600))).endRow();
  }
  return batch.bytes();
}

inline Section frame(const std::string& text) { return {Section::Frame, text}; }
inline Section batch(const std::string& bytes) { return {Section::BatchBytes, bytes}; }
inline Section raw(const std::string& bytes) { return {Section::Raw, bytes}; }

// A fetch reply and the batch it announces.
inline void addFetch(std::vector<Section>& out, const std::string& bytes, int rowCount, bool done) {
  out.push_back(frame("00000$rows=" + std::to_string(rowCount) + "$bsize=" + std::to_string(bytes.size()) +
                      "$done=" + (done ? "1" : "0")));
  out.push_back(batch(bytes));
}

// Ends the process when a case does not finish in time (a hang is a fault);
// names the case when a sanitizer ends the process.
class Watchdog {
 public:
  Watchdog(const std::string& what, int seconds) : what_(what) {
    snprintf(currentReplyCase(), 512, "%s", what.c_str());
#ifdef QV_SANITIZER_DEATH_CALLBACK
    static const bool named = (__sanitizer_set_death_callback(nameCurrentReplyCase), true);
    (void)named;
#endif
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
        fprintf(stderr, "reply case did not finish: %s\n", what_.c_str());
        fflush(stderr);
        _exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

inline std::string loginReply() { return word(13) + "00000$test.qv"; }

// The kinds of damage, each applied to the sections of one stream.
enum Mutation {
  kFlipByte,          // one byte of the stream, length words included
  kFlipBodyByte,      // one byte of a section, its length word kept true
  kLengthZero,        // a length word 0
  kLengthAllOnes,     // a length word 0xFFFFFFFF
  kLengthPlusOne,     // a length word one past its section
  kLengthMinusOne,    // a length word one short
  kTruncate,          // the stream cut anywhere
  kDuplicate,         // a section sent twice
  kDrop,              // a section left out
  kSwap,              // two neighbouring sections exchanged
  kHostileNumber,     // a number in a text replaced by a hostile one
  kBatchCount,        // a batch's row count replaced
  kCutBody,           // a section's body cut short, its length word kept true
  kInsertBytes,       // bytes inserted into a section, its length word kept true
  kMutationKinds
};

inline const char* const kMutationNames[] = {"flip byte",     "flip body byte", "length 0",       "length all ones",
                                      "length + 1",    "length - 1",     "truncate",       "duplicate",
                                      "drop",          "swap",           "hostile number", "batch count",
                                      "cut body",      "insert bytes"};

inline const char* const kHostileNumbers[] = {"0",          "-1",          "2147483647", "4294967295", "-2147483648",
                                       "2147483648", "99999999999999999999",       "1",          "65536"};

inline std::string mutate(std::vector<Section> sections, Mutation kind, std::mt19937& random, std::string* note) {
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(random() % n) : 0; };
  auto bodies = [&](bool textOnly) {
    std::vector<size_t> out;
    for (size_t i = 0; i < sections.size(); i++)
      if (!sections[i].body.empty() && (!textOnly || sections[i].kind == Section::Frame)) out.push_back(i);
    return out;
  };
  switch (kind) {
    case kFlipByte: {
      std::string stream = serialize(sections);
      size_t at = pick(stream.size());
      stream[at] = static_cast<char>(stream[at] ^ (1 + random() % 255));
      *note = "at " + std::to_string(at);
      return stream;
    }
    case kLengthZero:
    case kLengthAllOnes:
    case kLengthPlusOne:
    case kLengthMinusOne: {
      std::string stream = serialize(sections);
      auto words = lengthWords(sections);
      if (words.empty()) return stream;
      auto [at, index] = words[pick(words.size())];
      uint32_t size = static_cast<uint32_t>(sections[index].body.size());
      uint32_t value = kind == kLengthZero      ? 0
                       : kind == kLengthAllOnes ? 0xFFFFFFFFu
                       : kind == kLengthPlusOne ? size + 1
                                                : size - 1;
      stream.replace(at, 4, word(value));
      *note = "section " + std::to_string(index);
      return stream;
    }
    case kTruncate: {
      std::string stream = serialize(sections);
      size_t at = pick(stream.size());
      *note = "at " + std::to_string(at);
      return stream.substr(0, at);
    }
    case kDuplicate:
    case kDrop:
    case kSwap: {
      size_t index = pick(sections.size());
      *note = "section " + std::to_string(index);
      if (kind == kDuplicate) sections.insert(sections.begin() + static_cast<long>(index), sections[index]);
      if (kind == kDrop) sections.erase(sections.begin() + static_cast<long>(index));
      if (kind == kSwap && index + 1 < sections.size()) std::swap(sections[index], sections[index + 1]);
      return serialize(sections);
    }
    case kHostileNumber: {
      // The digit runs of the texts: counts, sizes, lengths and codes.
      std::vector<std::pair<size_t, size_t>> runs;  // section, offset
      for (size_t i : bodies(true)) {
        const std::string& body = sections[i].body;
        for (size_t k = 0; k < body.size(); k++)
          if (isdigit(static_cast<unsigned char>(body[k])) && (k == 0 || !isdigit(static_cast<unsigned char>(body[k - 1]))))
            runs.emplace_back(i, k);
      }
      if (runs.empty()) return serialize(sections);
      auto [index, at] = runs[pick(runs.size())];
      std::string& body = sections[index].body;
      size_t end = at;
      while (end < body.size() && isdigit(static_cast<unsigned char>(body[end]))) end++;
      const char* number = kHostileNumbers[pick(sizeof kHostileNumbers / sizeof *kHostileNumbers)];
      body.replace(at, end - at, number);
      *note = "section " + std::to_string(index) + " offset " + std::to_string(at) + " to " + number;
      return serialize(sections);
    }
    case kBatchCount: {
      std::vector<size_t> batches;
      for (size_t i = 0; i < sections.size(); i++)
        if (sections[i].kind == Section::BatchBytes && sections[i].body.size() >= 4) batches.push_back(i);
      if (batches.empty()) return serialize(sections);
      size_t index = batches[pick(batches.size())];
      std::string& body = sections[index].body;
      uint32_t count = static_cast<uint32_t>(static_cast<unsigned char>(body[0])) << 24 |
              static_cast<uint32_t>(static_cast<unsigned char>(body[1])) << 16 |
              static_cast<uint32_t>(static_cast<unsigned char>(body[2])) << 8 | static_cast<unsigned char>(body[3]);
      const uint32_t values[] = {0, 0xFFFFFFFFu, count + 1, count - 1, 0x7FFFFFFFu};
      uint32_t value = values[pick(5)];
      body.replace(0, 4, word(value));
      *note = "section " + std::to_string(index) + " to " + std::to_string(value);
      return serialize(sections);
    }
    case kFlipBodyByte:
    case kCutBody:
    case kInsertBytes: {
      std::vector<size_t> candidates = bodies(false);
      if (candidates.empty()) return serialize(sections);
      size_t index = candidates[pick(candidates.size())];
      std::string& body = sections[index].body;
      size_t at = pick(body.size());
      if (kind == kFlipBodyByte) body[at] = static_cast<char>(body[at] ^ (1 + random() % 255));
      if (kind == kCutBody) body.resize(at);
      if (kind == kInsertBytes) {
        const char pieces[] = {'$', '"', ',', '(', ')', '~', '\\', '\xff', '\0'};
        body.insert(at, 1, pieces[pick(sizeof pieces)]);
      }
      *note = "section " + std::to_string(index) + " at " + std::to_string(at);
      return serialize(sections);
    }
    default:
      return serialize(sections);
  }
}

}  // namespace qvctest
