// A small reader of a transaction log folder for the log tests, written
// from the log's documented bytes alone (not through the log's own code),
// so that the writer is checked against the format and not against itself.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tltest {

inline std::string readFile(const std::string& path, bool* exists = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = bool(in);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// False when the file could not be written whole.
inline bool writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && written;
}

inline bool isDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

inline bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

inline uint32_t be32(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t be64(const std::string& bytes, size_t at) { return uint64_t(be32(bytes, at)) << 32 | be32(bytes, at + 4); }

inline std::string word(uint32_t value) {
  std::string w(4, '\0');
  for (int i = 0; i < 4; i++) w[size_t(i)] = char(value >> (24 - 8 * i));
  return w;
}
inline std::string controlRecord(const std::string& text) { return word(uint32_t(text.size()) | 0x80000000u) + text; }
inline std::string dataRecord(const std::string& text) { return word(uint32_t(text.size())) + text; }

struct Record {
  uint64_t offset;  // of the length word
  bool control;
  std::string text;
  std::string tag() const { return text.substr(0, 9); }
};

// The records of a main log up to its end or a partial tail.
struct MainLog {
  std::vector<Record> records;
  bool partial = false;
  bool badTrailer = false;
};

inline MainLog readMain(const std::string& bytes) {
  MainLog log;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) {
      log.partial = true;
      break;
    }
    const uint32_t w = be32(bytes, at);
    const uint32_t length = w & 0x7FFFFFFFu;
    if (length == 0 || bytes.size() - at - 4 < length) {
      log.partial = true;
      break;
    }
    Record r{at, (w & 0x80000000u) != 0, bytes.substr(at + 4, length)};
    at += 4 + length;
    if (r.control && r.tag() == "\n--Stat: ") {
      if (bytes.size() - at < 4 || be32(bytes, at) != w) log.badTrailer = true;
      at += 4;
    }
    log.records.push_back(r);
  }
  return log;
}

// The data records of a "%08u.sql" file; false when it is not exactly them.
inline bool readFramed(const std::string& bytes, std::vector<std::string>* out) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    const uint32_t w = be32(bytes, at);
    const uint32_t length = w & 0x7FFFFFFFu;
    if (length == 0 || (w & 0x80000000u) || bytes.size() - at - 4 < length) return false;
    out->push_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  return true;
}

struct Transaction {
  uint32_t number = 0, serial = 0, textSize = 0, following = 0;
  uint64_t end = 0;
  uint64_t logicalStart = 0;  // logical position of the "--Tran:" length word
  uint64_t offset = 0;
  std::string time, session, generation, file;
  std::vector<std::string> records;
  bool whole = false;
};

inline bool parseTran(const std::string& text, Transaction* t) {
  unsigned n, serial, size, following, hi, lo;
  char time[64];
  int used = 0;
  if (sscanf(text.c_str(), "\n--Tran: %u %63s %u %u %u %u %u %n", &n, time, &serial, &size, &following, &hi, &lo,
             &used) != 7 || used == 0 || text.back() != '\n')
    return false;
  t->number = n;
  t->serial = serial;
  t->textSize = size;
  t->following = following;
  t->end = uint64_t(hi) << 32 | lo;
  t->time = time;
  t->session = text.substr(size_t(used), text.size() - size_t(used) - 1);
  return true;
}

// Every transaction of one generation, in order. A transaction is whole
// when its records (or its file) are all there and add up to its sizes.
inline std::vector<Transaction> readGeneration(const std::string& folder, const std::string& generation,
                                               MainLog* mainOut = nullptr) {
  const std::string bytes = readFile(folder + "/" + generation + "/transactions.log");
  MainLog main = readMain(bytes);
  std::vector<Transaction> out;
  uint64_t extra = 0;  // text bytes that stand in files, counted by logical positions
  for (size_t i = 0; i < main.records.size(); i++) {
    const Record& r = main.records[i];
    if (!r.control || r.tag() != "\n--Tran: ") continue;
    Transaction t;
    if (!parseTran(r.text, &t)) continue;
    t.generation = generation;
    t.offset = r.offset;
    t.logicalStart = r.offset + extra;
    uint64_t gathered = 0;
    size_t j = i + 1;
    if (j < main.records.size() && main.records[j].control && main.records[j].tag() == "\n--File: ") {
      const std::string& f = main.records[j].text;
      t.file = f.substr(9, f.size() - 10);
      bool exists = false;
      const std::string content = readFile(folder + "/" + generation + "/" + t.file, &exists);
      t.whole = exists && t.following == f.size() + 4 && content.size() == t.textSize &&
                readFramed(content, &t.records) && f.back() == '\n';
      extra += t.textSize;
    } else {
      while (gathered < t.textSize && j < main.records.size() && !main.records[j].control) {
        t.records.push_back(main.records[j].text);
        gathered += 4 + main.records[j].text.size();
        j++;
      }
      t.whole = gathered == t.textSize && t.following == t.textSize;
    }
    out.push_back(t);
  }
  if (mainOut) *mainOut = main;
  return out;
}

// Generation folders by name, oldest first: "L_" names of the right shape
// that are folders holding "transactions.log".
inline std::vector<std::string> generations(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const char* shape = "L_...._.._..-.._.._..";
      bool match = name.size() >= 21;
      for (size_t k = 0; match && k < 21; k++) match = shape[k] == '.' || shape[k] == name[k];
      struct stat info;
      if (match && isDirectory(folder + "/" + name) && stat((folder + "/" + name + "/transactions.log").c_str(), &info) == 0)
        names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::map<uint32_t, Transaction> readAll(const std::string& folder) {
  std::map<uint32_t, Transaction> all;
  for (const std::string& g : generations(folder))
    for (Transaction& t : readGeneration(folder, g))
      if (t.whole) all[t.number] = t;
  return all;
}

}  // namespace tltest
