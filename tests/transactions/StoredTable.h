// A database file with stored tables of the sales layout (INT, VARCHAR(100)
// kept out of the row, CHAR(20) NORMALIZE), for the row-writing, lock and
// crash tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IOStorage.h"
#include "IOSystemDescr.h"
#include "KSByteOrder.h"
#include "KSZone.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVTDatabase.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTestSupport.h"

namespace qvttest {

constexpr uint32_t kIntType = 2, kCharType = 9, kVarcharType = 10, kBlobType = 21;

// The value order the table tests install: NULL first, INT as signed
// big-endian numbers, every other type bytewise and then the shorter first.
inline int32_t compareTestValues(uint32_t type, int32_t, const void* a, uint32_t aLength, const void* b,
                                 uint32_t bLength) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (type == kIntType) {
    const auto x = int32_t(load_be32(static_cast<const uint8_t*>(a)));
    const auto y = int32_t(load_be32(static_cast<const uint8_t*>(b)));
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (const int c = memcmp(a, b, std::min(aLength, bLength))) return c < 0 ? -1 : 1;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

// Column 3, when asked for, is a BLOB reference.
inline QVTRowLayout* salesLayout(bool withBlob = false) {
  QVTRowLayout* l = qvtNewRowLayout(withBlob ? 4 : 3, 0);
  qvtSetLayoutColumn(l, 0, 4, 0, QVTStorageInRow, kIntType);
  qvtSetLayoutColumn(l, 1, 100, 1, QVTStorageSeparate, kVarcharType);
  qvtSetLayoutColumn(l, 2, 20, 0, QVTStorageNormalized, kCharType);
  if (withBlob) qvtSetLayoutColumn(l, 3, QVTBlobRefSize, 0, QVTStorageInRow, kBlobType);
  return l;
}

// INT, VARCHAR(24) in the row, VARCHAR(200) kept apart, CHAR(20)
// NORMALIZE; column 4, when asked for, a BLOB reference: the damage tests'.
inline QVTRowLayout* mixedLayout(bool withBlob = false) {
  QVTRowLayout* l = qvtNewRowLayout(withBlob ? 5 : 4, 0);
  qvtSetLayoutColumn(l, 0, 4, 0, QVTStorageInRow, kIntType);
  qvtSetLayoutColumn(l, 1, 24, 1, QVTStorageInRow, kVarcharType);
  qvtSetLayoutColumn(l, 2, 200, 1, QVTStorageSeparate, kVarcharType);
  qvtSetLayoutColumn(l, 3, 20, 0, QVTStorageNormalized, kCharType);
  if (withBlob) qvtSetLayoutColumn(l, 4, QVTBlobRefSize, 0, QVTStorageInRow, kBlobType);
  return l;
}

// A large-object reference made to match a file's stamp and size, as a
// client could guess them, whatever kind of file it is.
inline std::vector<uint8_t> forgedReference(QVTDatabase* database, int32_t number) {
  std::vector<uint8_t> ref(QVTBlobRefSize);
  store_be32(ref.data(), uint32_t(number));
  if (IOFile* f = IOOpenFile(database->system, number)) {
    store_be32(ref.data() + 4, uint32_t(IOFileCreationVersion(f)));
    store_be32(ref.data() + 8, uint32_t(IOFileSize(f)));
    IOCloseFile(f);
  }
  return ref;
}

// Deletes the row with that id through the handle.
inline void deleteRow(QVTTableHandle* h, uint32_t rowId) {
  QVTRow* row = qvtFetchRow(h, rowId);
  ASSERT_NE(row, nullptr) << rowId;
  ASSERT_TRUE(qvtMarkRowDeleted(row));
  qvtReleaseRow(row);
}

inline std::string nameOf(uint32_t i) { return "customer number " + std::to_string(i); }
inline std::string groupOf(uint32_t i) { return "group " + std::to_string(i % 5); }

inline void fillRow(QVTRow* row, uint32_t i) {
  uint8_t number[4];
  store_be32(number, i);
  ASSERT_TRUE(qvtSetColumnValue(row, 0, number, 4));
  const std::string name = nameOf(i), group = groupOf(i);
  ASSERT_TRUE(qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())));
  ASSERT_TRUE(qvtSetColumnValue(row, 2, group.data(), uint32_t(group.size())));
}

// The row's values as the transaction reads them: the INT, the VARCHAR and
// the CHAR(20) with its padding.
// The same of the values value(column, &length) gives (a row's, a stepper's).
template <typename Value>
std::string textFrom(Value value) {
  std::string text;
  uint32_t length = 0;
  const uint8_t* v = value(0, &length);
  text += v ? std::to_string(load_be32(v)) : "NULL";
  v = value(1, &length);
  text += "|" + (v ? std::string(reinterpret_cast<const char*>(v), length) : std::string("NULL"));
  v = value(2, &length);
  text += "|" + (v ? std::string(reinterpret_cast<const char*>(v), length) : std::string("NULL"));
  return text;
}
inline std::string rowText(QVTRow* row) {
  return textFrom([row](uint32_t column, uint32_t* length) { return qvtGetColumnValue(row, column, length); });
}

inline std::string expectedText(uint32_t i) {
  std::string group = groupOf(i);
  group.resize(20, '\0');
  return std::to_string(i) + "|" + nameOf(i) + "|" + group;
}

class StoredDatabase {
 public:
  StoredDatabase() {
    char* message = nullptr;
    IOSystem* system = ioCreateSystem(path().c_str(), IOServerUserMagic, nullptr, 0, &message);
    EXPECT_NE(system, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
    database = qvtNewDatabase(system, QVTAccessReadWrite);
  }
  ~StoredDatabase() { close(); }
  StoredDatabase(const StoredDatabase&) = delete;
  StoredDatabase& operator=(const StoredDatabase&) = delete;

  std::string path() const { return dir_.file("Sales"); }
  void close() {
    if (database) qvtReleaseDatabase(database);
    database = nullptr;
  }
  void reopen() {
    close();
    char* message = nullptr;
    IOSystem* system = IOOpenSystem(path().c_str(), 2, IOServerUserMagic, nullptr, 0, &message);
    ASSERT_NE(system, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
    database = qvtNewDatabase(system, QVTAccessReadWrite);
  }

  QVTTransaction* begin(uint32_t isolation, uint32_t discipline, const int32_t* cancel = nullptr,
                        uint32_t access = QVTAccessReadWrite) {
    QVTTransaction* t = qvtBeginTransaction(database, isolation, access, discipline, cancel, nullptr);
    EXPECT_NE(t, nullptr);
    return t;
  }

  // A table of rows 0 to count - 1, made and filled by one level-3,
  // discipline-2 transaction (its rows written through).
  uint32_t createTable(uint32_t count, bool withBlob = false) {
    QVTTransaction* t = begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtCreateTable(t, salesLayout(withBlob), 0, 0, 0, 0, 0);
    EXPECT_NE(h, nullptr);
    const uint32_t id = h->tableId;
    for (uint32_t i = 0; i < count; ++i) {
      QVTRow* row = qvtInsertRow(h);
      fillRow(row, i);
      qvtReleaseRow(row);
    }
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    return id;
  }

  // Every live row of the table as "id:values", in scan order.
  std::vector<std::string> scan(QVTTransaction* t, uint32_t id) {
    std::vector<std::string> rows;
    QVTTableHandle* h = qvtOpenTable(t, id, 0);
    EXPECT_NE(h, nullptr);
    if (!h) return rows;
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
      rows.push_back(std::to_string(qvtRowId(row)) + ":" + rowText(row));
      qvtReleaseRow(row);
    }
    return rows;
  }
  std::vector<std::string> scanCommitted(uint32_t id) {
    QVTTransaction* t = begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    std::vector<std::string> rows = scan(t, id);
    qvtRollbackTransaction(t);
    return rows;
  }

  QVTDatabase* database = nullptr;

 private:
  qvtest::TempDir dir_;
};

inline std::string expectedEntry(uint32_t i) { return std::to_string(i) + ":" + expectedText(i); }

// One index of a set: its id and key columns.
struct IndexColumns {
  int32_t id;
  std::vector<uint32_t> columns;
};

// Gives a stored table an index set of one kind (kind flag 0: paged, else
// expanded) with the given indexes, as an index build leaves it: set and
// file number in the header, the change a structure change. Rows written
// later enter the indexes. False when the kind is not built.
inline bool addIndexSet(StoredDatabase& db, uint32_t tableId, int kindFlag, const std::vector<IndexColumns>& indexes) {
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, tableId, 1);
  EXPECT_NE(h, nullptr);
  EXPECT_TRUE(h && qvtConnectTable(h, 1));
  if (!h) {
    qvtRollbackTransaction(t);
    return false;
  }
  IOTransaction* io = qvtStorageTransaction(t);
  QVPhysicalTable* p = h->physical;
  qvptLock(p);
  QVTableIndex* set = qvixCreate(io, 0, p, kindFlag);
  if (set) {
    for (const IndexColumns& index : indexes)
      EXPECT_NE(qvixAddIndex(io, 0, set, index.id, uint32_t(index.columns.size()), index.columns.data(), 0), nullptr);
    p->indexSet = set;
    p->indexFile = qvixFileNumber(set);
    qvptMarkStructureChanged(p);
  }
  qvptUnlock(p);
  h->changed = 1;
  t->changed = 1;
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  return set != nullptr;
}

}  // namespace qvttest

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "KSThread.h"

namespace qvttest {

// A backup kept in memory: the write and read procs of a backup and a
// restore.
struct MemoryBackup {
  std::string bytes;
  size_t at = 0;  // where the restore reads next
  static int64_t write(void* self, const void* from, int64_t length) {
    static_cast<MemoryBackup*>(self)->bytes.append(static_cast<const char*>(from), size_t(length));
    return length;
  }
  static int64_t read(void* self, void* to, int64_t length) {
    auto* backup = static_cast<MemoryBackup*>(self);
    const size_t n = std::min(size_t(length), backup->bytes.size() - backup->at);
    std::memcpy(to, backup->bytes.data() + backup->at, n);
    backup->at += n;
    return int64_t(n);
  }
};

// A thread with a record of the lock manager's (ksthCreate) that runs a
// step, says it is ready, waits to be told to finish, and runs the rest:
//   Helper b([&](Helper& self) { hold(); self.ready(); self.waitFinish(); drop(); });
//   b.waitReady(); ...; b.finish(); b.join();
class Helper {
 public:
  explicit Helper(std::function<void(Helper&)> body) : body_(std::move(body)) { ksthCreate(&Helper::run, this); }
  ~Helper() { join(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  void ready() { set(ready_); }
  void waitReady() { wait(ready_); }
  void finish() { set(finish_); }
  void waitFinish() { wait(finish_); }
  void join() { wait(done_); }

 private:
  static void* run(void* self) {
    auto* h = static_cast<Helper*>(self);
    h->body_(*h);
    h->set(h->done_);  // the last touch of the record
    return nullptr;
  }
  void set(bool& flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    flag = true;
    condition_.notify_all();
  }
  void wait(bool& flag) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [&] { return flag; });
  }

  std::function<void(Helper&)> body_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool ready_ = false, finish_ = false, done_ = false;
};

// Waits until the predicate holds (a state another thread reaches).
template <typename Predicate>
void waitUntil(Predicate predicate) {
  while (!predicate()) std::this_thread::yield();
}

}  // namespace qvttest
