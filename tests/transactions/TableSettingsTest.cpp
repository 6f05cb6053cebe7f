// A stored table's settings through its handle: the seven attributes held
// pending until the write-back, disk zones applied at commit, the
// statistics record, the table's own cipher over all its files, and
// unique numbers across a close of the table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KSCipherKey.h"
#include "QVTBlobs.h"
#include "QVTTableAttributes.h"
#include "QVTTableEncryption.h"
#include "QVTableSettings.h"
#include "QVValueStore.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

QVTTableHandle* openWrite(QVTTransaction* t, uint32_t id) {
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  EXPECT_NE(h, nullptr);
  return h;
}

struct AttributeCase {
  const char* name;
  bool (*set)(QVTTableHandle*, uint32_t);
  uint32_t attribute;
  uint32_t (*physical)(const QVPhysicalTable*);
  uint32_t value, stored;
};

const AttributeCase kAttributeCases[] = {
    {"cache minimum", qvtSetTableCacheMinimum, QVTAttributeCacheMinimum, qvptCacheMinimum, 7, 7},
    {"cache maximum", qvtSetTableCacheMaximum, QVTAttributeCacheMaximum, qvptCacheMaximum, 9, 9},
    {"cache percent above 100", qvtSetTableCachePercent, QVTAttributeCachePercent, qvptCachePercent, 150, 100},
    {"preload", qvtSetTablePreload, QVTAttributePreload, qvptPreload, 1, 1},
    {"keep-open", qvtSetTableKeepOpen, QVTAttributeKeepOpen, qvptKeepOpen, 1, 1},
    {"isolation", qvtSetTableIsolation, QVTAttributeIsolation, qvptMinIsolation, 3, 3},
    {"locking", qvtSetTableLocking, QVTAttributeLocking, qvptMinLocking, 2, 2},
};

// Each setter holds its value in the handle, pending, until the commit's
// write-back hands it to the table; the table file keeps it.
TEST(TableSettings, AttributesArePendingUntilTheCommit) {
  StoredDatabase db;
  const uint32_t id = db.createTable(3);
  for (const AttributeCase& c : kAttributeCases) {
    SCOPED_TRACE(c.name);
    QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
    QVTTableHandle* h = qvtOpenTable(t, id, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->pendingAttributes, 0u);
    const uint32_t before = c.physical(h->physical);
    EXPECT_EQ(qvtTableAttribute(h, c.attribute), before);
    ASSERT_TRUE(c.set(h, c.value));  // a read handle upgrades
    EXPECT_EQ(h->access, QVTHandleWrite);
    EXPECT_EQ(qvtTableAttribute(h, c.attribute), c.stored);
    EXPECT_EQ(h->pendingAttributes, qvtAttributeBit(c.attribute));
    // The same value again keeps the change pending.
    ASSERT_TRUE(c.set(h, c.value));
    EXPECT_EQ(h->pendingAttributes, qvtAttributeBit(c.attribute));
    EXPECT_EQ(c.physical(h->physical), before);
    EXPECT_EQ(h->changed, 1);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  }
  db.reopen();
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  ASSERT_NE(h, nullptr);
  for (const AttributeCase& c : kAttributeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.physical(h->physical), c.stored);
    EXPECT_EQ(qvtTableAttribute(h, c.attribute), c.stored);
  }
  EXPECT_EQ(qvtTableIsolation(h), 3u);
  EXPECT_EQ(qvtTableLocking(h), 2u);
  qvtRollbackTransaction(t);
}

// A rolled-back change never reaches the table; without write access and
// for a level above 3 nothing changes.
TEST(TableSettings, RefusedAndRolledBackAttributes) {
  StoredDatabase db;
  const uint32_t id = db.createTable(1);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = openWrite(t, id);
  ASSERT_TRUE(qvtSetTableCacheMinimum(h, 5));
  EXPECT_FALSE(qvtSetTableIsolation(h, 4));
  EXPECT_EQ(qvtTableIsolation(h), 0u);
  // A write-back in the middle of the transaction hands the value over.
  qvtReleaseRows(t->storageTransaction, h, 0, 1);
  EXPECT_EQ(qvptCacheMinimum(h->physical), 5u);
  EXPECT_EQ(h->pendingAttributes, 0u);
  qvtRollbackTransaction(t);

  QVTTransaction* reader = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  h = qvtOpenTable(reader, id, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qvptCacheMinimum(h->physical), QVTNewTableCacheMinimum);
  for (const AttributeCase& c : kAttributeCases) {
    SCOPED_TRACE(c.name);
    const uint32_t before = qvtTableAttribute(h, c.attribute);
    EXPECT_FALSE(c.set(h, c.value));
    EXPECT_EQ(qvtTableAttribute(h, c.attribute), before);
  }
  EXPECT_FALSE(qvtSetTableZone(h, 3));
  EXPECT_EQ(h->pendingAttributes, 0u);
  EXPECT_EQ(h->changed, 0);
  qvtRollbackTransaction(reader);
}

// Zones are recorded at once (0xFFFF as 0) and reach the header at commit;
// an in-core table has none.
TEST(TableSettings, ZonesThroughTheHandle) {
  StoredDatabase db;
  const uint32_t id = db.createTable(1);
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(qvtSetBlobZone(h, 9));
  ASSERT_TRUE(qvtSetTableZone(h, 0xFFFF));
  EXPECT_EQ(qvtTableBlobZone(h), 9);
  EXPECT_EQ(qvtTableZone(h), 0);
  EXPECT_EQ(qvtValueStoreZone(h), 0);
  EXPECT_EQ(qvtIndexZone(h), 0);
  EXPECT_EQ(h->changed, 1);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  db.reopen();
  t = db.begin(1, QVTDisciplineOptimistic);
  h = qvtOpenTable(t, id, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qvtTableBlobZone(h), 9);
  QVTTableHandle* incore = qvtCreateTable(t, qvttest::salesLayout(), 1, 0, 0, 0, 0);
  ASSERT_NE(incore, nullptr);
  EXPECT_TRUE(qvtSetIndexZone(incore, 4));
  for (uint16_t zone : {qvtTableZone(incore), qvtValueStoreZone(incore), qvtIndexZone(incore), qvtTableBlobZone(incore)})
    EXPECT_EQ(zone, 0xFFFF);
  qvtRollbackTransaction(t);
}

// The record's words from a table of known contents: 10 rows, each with
// its own VARCHAR and one of 5 shared CHAR values.
TEST(TableSettings, StatisticsRecord) {
  StoredDatabase db;
  const uint32_t id = db.createTable(10);
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  ASSERT_NE(h, nullptr);
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
    qvttest::rowText(row);  // loads the out-of-line values
    qvtReleaseRow(row);
  }
  QVPhysicalTableStatistics* s = qvtTableStatistics(h);
  ASSERT_NE(s, nullptr);
  const QVPhysicalTable* p = h->physical;
  QVCompactDope* store = p->valueStore;
  const struct {
    int word;
    uint32_t expected;
  } cases[] = {
      {0, 10},
      {1, p->rowStart},
      {2, p->rowLength},
      {3, 0},
      {4, 0},
      {5, QVTNewTableCacheMinimum},
      {6, QVTNewTableCachePercent},
      {7, QVTNewTableCacheMaximum},
      {12, p->cachedRows},
      {14, 0},
      {15, uint32_t(IOFileSize(store->dataFile))},
      {16, uint32_t(IOFileSize(store->accessFile))},
      {17, 10},  // the VARCHARs: one place each
      {18, 5},   // the CHAR values, five distinct
      {19, store->cache.minimum},
      {20, store->cache.maximum},
      {21, store->cache.percent},
      {22, uint32_t(store->itemCount)},
      {23, uint32_t(store->lookups)},
      {24, uint32_t(store->hits)},
      {25, uint32_t(store->cacheBytes)},
  };
  for (const auto& c : cases) EXPECT_EQ(s->words[c.word], c.expected) << "word " << c.word;
  EXPECT_GE(s->words[9], 10u);      // lookups
  EXPECT_GT(s->words[13], s->words[12]);  // memory counts the record itself
  EXPECT_GT(s->words[22], 0u);
  free(s);

  QVTTableHandle* incore = qvtCreateTable(t, qvttest::salesLayout(), 1, 0, 0, 0, 0);
  QVTRow* row = qvtInsertRow(incore);
  qvttest::fillRow(row, 1);
  qvtReleaseRow(row);
  s = qvtTableStatistics(incore);
  EXPECT_EQ(s->words[0], 1u);
  for (int w = 1; w < kQVStatWords; ++w) EXPECT_EQ(s->words[w], 0u) << "word " << w;
  free(s);
  qvtRollbackTransaction(t);
}

class Encryption : public testing::Test {
 protected:
  // A table whose rows 0..count-1 hold a large object each, "object i".
  uint32_t tableWithObjects(uint32_t count) {
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = qvtCreateTable(t, qvttest::salesLayout(true), 0, 0, 0, 0, 0);
    EXPECT_NE(h, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
      QVTRow* row = qvtInsertRow(h);
      qvttest::fillRow(row, i);
      const std::string value = "object " + std::to_string(i);
      QVTBlobRef ref{};
      EXPECT_TRUE(qvtWriteBlob(t, 0, &ref, value.data(), uint32_t(value.size()), 0));
      EXPECT_TRUE(qvtSetColumnValue(row, 3, ref.bytes, sizeof ref.bytes));
      objects.push_back(qvtBlobRefFile(&ref));
      qvtReleaseRow(row);
    }
    const uint32_t id = h->tableId;
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    return id;
  }
  int cipherKind(int32_t number) {
    IOFile* f = IOOpenFile(db.database->system, number);
    EXPECT_NE(f, nullptr) << number;
    if (!f) return -1;
    const int kind = IOFileCipherKind(f);
    IOCloseFile(f);
    return kind;
  }
  // Every file of the table and of its rows' objects.
  std::vector<int32_t> filesOf(QVPhysicalTable* p) {
    std::vector<int32_t> files = {p->fileNumber, p->valueAccessFile, p->valueDataFile, p->freeRows.fileNumber};
    files.insert(files.end(), objects.begin(), objects.end());
    return files;
  }
  bool setEncryption(uint32_t id, bool on) {
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    QVTTableHandle* h = openWrite(t, id);
    const bool ok = on ? qvtSetTableEncryption(h, kscKindXOR, 0, nullptr) : qvtClearTableEncryption(h);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    return ok;
  }
  std::vector<std::string> objectsRead(uint32_t id) {
    std::vector<std::string> values;
    QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, id, 0);
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
      uint8_t* bytes = qvtBlobValue(row, 3);
      values.push_back(bytes ? std::string(reinterpret_cast<char*>(bytes), qvtBlobLength(row, 3)) : "NULL");
      free(bytes);
      qvtReleaseRow(row);
    }
    qvtRollbackTransaction(t);
    return values;
  }

  StoredDatabase db;
  std::vector<int32_t> objects;
};

TEST_F(Encryption, EveryFileOfTheTableAndItsObjects) {
  const uint32_t id = tableWithObjects(3);
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  std::vector<int32_t> files = filesOf(qvtOpenTable(t, id, 0)->physical);
  qvtRollbackTransaction(t);
  for (int32_t f : files) EXPECT_EQ(cipherKind(f), 0) << f;

  ASSERT_TRUE(setEncryption(id, true));
  for (int32_t f : files) EXPECT_NE(cipherKind(f), 0) << f;
  db.reopen();
  EXPECT_EQ(db.scanCommitted(id), (std::vector<std::string>{qvttest::expectedEntry(0), qvttest::expectedEntry(1),
                                                            qvttest::expectedEntry(2)}));
  EXPECT_EQ(objectsRead(id), (std::vector<std::string>{"object 0", "object 1", "object 2"}));
  t = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  EXPECT_TRUE(qvtTableEncrypted(qvtOpenTable(t, id, 0)));
  qvtRollbackTransaction(t);

  ASSERT_TRUE(setEncryption(id, false));
  for (int32_t f : files) EXPECT_EQ(cipherKind(f), 0) << f;
  EXPECT_EQ(objectsRead(id), (std::vector<std::string>{"object 0", "object 1", "object 2"}));
}

// Readers at levels 1 and 2 and on snapshots read the table while another
// session enciphers it and takes the cipher off again: each read shows the
// table's rows as they are, never bytes of the other cipher, and the
// objects read the same afterwards.
TEST_F(Encryption, ReadersBesideEncryptionChanges) {
  constexpr uint32_t kRows = 60;
  const uint32_t id = tableWithObjects(kRows);
  const std::vector<std::string> rows = db.scanCommitted(id), values = objectsRead(id);
  ASSERT_EQ(rows.size(), kRows);
  std::atomic<bool> changing{true};
  std::atomic<uint32_t> reads{0};
  std::vector<std::unique_ptr<qvttest::Helper>> readers;
  for (uint32_t isolation : {1u, 2u, uint32_t(QVTIsolationSnapshot)})
    readers.push_back(std::make_unique<qvttest::Helper>([&, isolation](qvttest::Helper&) {
      while (changing) {
        QVTTransaction* t = db.begin(isolation, isolation == QVTIsolationSnapshot ? QVTDisciplineLocking
                                                                                  : QVTDisciplineOptimistic,
                                     nullptr, QVTAccessReadOnly);
        EXPECT_EQ(db.scan(t, id), rows) << "isolation " << isolation;
        qvtRollbackTransaction(t);
        reads++;
      }
    }));
  for (int round = 0; round < 6; ++round) EXPECT_TRUE(setEncryption(id, round % 2 == 0)) << round;
  changing = false;
  for (auto& reader : readers) reader->join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(objectsRead(id), values);
}

// A rolled-back encryption leaves every file as it was.
TEST_F(Encryption, RollbackKeepsThePlainFiles) {
  const uint32_t id = tableWithObjects(2);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = openWrite(t, id);
  std::vector<int32_t> files = filesOf(h->physical);
  ASSERT_TRUE(qvtSetTableEncryption(h, kscKindXOR, 0, nullptr));
  qvtRollbackTransaction(t);
  for (int32_t f : files) EXPECT_EQ(cipherKind(f), 0) << f;
  EXPECT_EQ(objectsRead(id), (std::vector<std::string>{"object 0", "object 1"}));
}

// A row whose stored reference was made to name another table's file (a
// damaged or forged slot) leaves that file alone.
TEST_F(Encryption, ForgedStoredReferenceIsPassedOver) {
  const uint32_t id = tableWithObjects(2);
  const uint32_t other = db.createTable(1);
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVPhysicalTable* p = qvtOpenTable(t, id, 0)->physical;
  const uint64_t at = p->rowStart + p->layout->columns[3].offset;  // row 0's reference
  qvtRollbackTransaction(t);
  IOTransaction* io = IONewTransaction(db.database->system);
  IOFile* f = IOOpenFile(db.database->system, int32_t(id));
  ASSERT_TRUE(IOConnect(io, f));
  ASSERT_TRUE(IOWrite(f, at, qvttest::forgedReference(db.database, int32_t(other)).data(), QVTBlobRefSize));
  IOCloseFile(f);
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);

  ASSERT_TRUE(setEncryption(id, true));
  EXPECT_EQ(cipherKind(int32_t(other)), 0);
  EXPECT_NE(cipherKind(objects[1]), 0);
  EXPECT_EQ(db.scanCommitted(other).size(), 1u);
}

TEST_F(Encryption, TableWithoutLargeObjects) {
  const uint32_t id = db.createTable(4);
  ASSERT_TRUE(setEncryption(id, true));
  db.reopen();
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVPhysicalTable* p = qvtOpenTable(t, id, 0)->physical;
  EXPECT_NE(cipherKind(p->fileNumber), 0);
  EXPECT_NE(cipherKind(p->valueDataFile), 0);
  qvtRollbackTransaction(t);
  EXPECT_EQ(db.scanCommitted(id).size(), 4u);
}

// Refusals dooming the transaction: no exclusive use (384), a row another
// statement still holds (513), an in-core table (519), a raised cancel
// flag (477).
TEST_F(Encryption, Refusals) {
  const uint32_t id = tableWithObjects(2);
  struct Case {
    const char* name;
    uint32_t isolation, discipline;
    bool holdRow, incore, cancelled;
    uint32_t code;
  };
  const Case cases[] = {
      {"level 1", 1, QVTDisciplineOptimistic, false, false, false, QVTErrorNotExclusive},
      {"level 3 optimistic", 3, QVTDisciplineOptimistic, false, false, false, QVTErrorNotExclusive},
      {"a row held", 3, QVTDisciplineLocking, true, false, false, QVTErrorRowsHeld},
      {"in-core table", 3, QVTDisciplineLocking, false, true, false, QVTErrorEncryption},
      {"cancelled", 3, QVTDisciplineLocking, false, false, true, QVTErrorCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t cancel = 0;
    QVTTransaction* t = db.begin(c.isolation, c.discipline, &cancel);
    QVTTableHandle* h = c.incore ? qvtCreateTable(t, qvttest::salesLayout(), 1, 0, 0, 0, 0) : openWrite(t, id);
    ASSERT_NE(h, nullptr);
    cancel = c.cancelled;
    QVTRow* held = c.holdRow ? qvtFetchRow(h, 1) : nullptr;
    EXPECT_FALSE(qvtSetTableEncryption(h, kscKindXOR, 0, nullptr));
    EXPECT_EQ(qvtErrorCode(t), int32_t(c.code));
    EXPECT_FALSE(qvtTransactionOk(t));
    if (held) qvtReleaseRow(held);
    qvtRollbackTransaction(t);
  }
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  EXPECT_FALSE(qvtTableEncrypted(qvtOpenTable(t, id, 0)));
  qvtRollbackTransaction(t);
}

// Numbers a committed transaction drew are never drawn again, also after
// the table was closed and opened again, whatever was rolled back between.
TEST(TableSettings, CommittedUniqueNumbersSurviveAClose) {
  StoredDatabase db;
  const uint32_t id = db.createTable(1);
  std::set<uint32_t> committed;
  uint32_t highest = 0;
  for (int round = 0; round < 3; ++round) {
    QVTTransaction* kept = db.begin(1, QVTDisciplineOptimistic);
    QVTTransaction* dropped = db.begin(1, QVTDisciplineOptimistic);
    std::vector<uint32_t> drawn;
    for (int i = 0; i < 3; ++i) {
      drawn.push_back(qvtNextUniqueNumber(qvtOpenTable(kept, id, 0)));
      highest = qvtNextUniqueNumber(qvtOpenTable(dropped, id, 0));
    }
    // The rolled-back one drew last; the committed one ends first.
    EXPECT_EQ(qvtCommitTransaction(kept), 0u);
    qvtRollbackTransaction(dropped);
    for (uint32_t n : drawn) EXPECT_TRUE(committed.insert(n).second) << n;
    db.reopen();
    QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
    const uint32_t next = qvtNextUniqueNumber(qvtOpenTable(t, id, 0));
    // Every number up to the last drawn at the commit stays taken.
    EXPECT_GT(next, highest);
    EXPECT_EQ(committed.count(next), 0u);
    qvtRollbackTransaction(t);
  }
}

}  // namespace
