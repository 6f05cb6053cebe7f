// Large objects written, read and streamed through a transaction: a value
// never stored in a row goes at commit, a stale or forged reference reads
// nothing (379), and a stream reads in pieces up to the end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IODriver.h"
#include "IOFile.h"
#include "IOSystem.h"
#include "KSThread.h"
#include "QVRowWrite.h"
#include "QVTBlobs.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

bool exists(StoredDatabase& db, int32_t number) {
  IOFile* f = IOOpenFile(db.database->system, number);
  if (f) IOCloseFile(f);
  return f != nullptr;
}

TEST(LargeObjects, WrittenReadAndGoneUnlessStored) {
  StoredDatabase db;
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  const std::string value = "a value of its own file";
  QVTBlobRef ref{};
  ASSERT_TRUE(qvtWriteBlob(t, 3, &ref, value.data(), uint32_t(value.size()), 0));
  EXPECT_EQ(qvtBlobRefKind(&ref), 3u);
  EXPECT_EQ(qvtBlobRefLength(&ref), value.size());
  uint8_t* bytes = qvtReadBlob(t, &ref);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), value.size()), value);
  free(bytes);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_FALSE(exists(db, qvtBlobRefFile(&ref)));

  QVTTransaction* reader = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  EXPECT_FALSE(qvtWriteBlob(reader, 3, &ref, value.data(), uint32_t(value.size()), 0));
  EXPECT_EQ(qvtBlobStreamCreate(reader, 3, 0), nullptr);
  qvtRollbackTransaction(reader);
}

// An object whose block the database file no longer holds reads nothing,
// and the transaction is told its table is damaged (537).
TEST(LargeObjects, AnObjectThatCannotBeReadFailsItsReader) {
  StoredDatabase db;
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  const std::vector<uint8_t> value(3000, 7);
  QVTBlobRef ref{};
  ASSERT_TRUE(qvtWriteBlob(t, 3, &ref, value.data(), uint32_t(value.size()), 0));
  // The host file cut at the object's first block.
  IOSystem* system = db.database->system;
  IOFile* file = IOOpenFile(system, qvtBlobRefFile(&ref));
  ASSERT_NE(file, nullptr);
  int device = -1;
  uint64_t position = 0;
  {
    KSMutexGuard guard(file->mutex);
    IOBlockIndex index = IONilIndex;
    ASSERT_TRUE(ioBlockIndexOf(file, 0, true, &index));
    ASSERT_TRUE(iodBlockPosition(system->driver, stripIndex(index), &device, &position, nullptr));
  }
  IOCloseFile(file);
  ASSERT_EQ(ftruncate(device, off_t(position)), 0);
  IODriverForgetKept(system->driver);
  EXPECT_EQ(qvtReadBlob(t, &ref), nullptr);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorTableDamaged));
  qvtRollbackTransaction(t);
}

// Another transaction's new object, not yet linked by a committed row,
// is not visible; an empty object reads as an empty value.
TEST(LargeObjects, OthersUncommittedObjectAndEmptyObject) {
  StoredDatabase db;
  QVTTransaction* writer = db.begin(1, QVTDisciplineOptimistic);
  QVTBlobRef ref{};
  ASSERT_TRUE(qvtWriteBlob(writer, 0, &ref, "not yet", 7, 0));
  QVTTransaction* other = db.begin(1, QVTDisciplineOptimistic);
  uint8_t* bytes = qvtReadBlob(other, &ref);
  EXPECT_EQ(bytes, nullptr);
  free(bytes);
  EXPECT_EQ(qvtOpenBlobStream(db.database, other, &ref), nullptr);
  EXPECT_EQ(qvtErrorCode(other), int32_t(QVTErrorReadChanged));
  qvtRollbackTransaction(other);

  QVTBlobRef empty{};
  ASSERT_TRUE(qvtWriteBlob(writer, 0, &empty, "", 0, 0));
  EXPECT_EQ(qvtBlobRefLength(&empty), 0u);
  bytes = qvtReadBlob(writer, &empty);
  EXPECT_NE(bytes, nullptr);
  free(bytes);
  qvtRollbackTransaction(writer);
}

TEST(LargeObjects, StreamReadsInPiecesToTheEnd) {
  StoredDatabase db;
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  QVTBlobStream* writer = qvtBlobStreamCreate(t, 2, 0);
  ASSERT_NE(writer, nullptr);
  std::vector<uint8_t> value(2500);
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i * 7);
  EXPECT_EQ(qvtBlobStreamWrite(writer, value.data(), 1200), 1200u);
  EXPECT_EQ(qvtBlobStreamWrite(writer, value.data() + 1200, 0), 0u);
  EXPECT_EQ(qvtBlobStreamWrite(writer, value.data() + 1200, 1300), 1300u);
  QVTBlobRef ref{};
  qvtBlobStreamReferenceWithLength(writer, &ref, 2500);
  qvtBlobStreamClose(writer);

  QVTBlobStream* reader = qvtOpenBlobStream(db.database, t, &ref);
  ASSERT_NE(reader, nullptr);
  std::vector<uint8_t> read(2500);
  std::vector<uint32_t> pieces;
  for (uint32_t at = 0, n = 1; n != 0; at += n) {
    n = qvtBlobStreamRead(reader, read.data() + at, 1000);
    pieces.push_back(n);
  }
  EXPECT_EQ(pieces, (std::vector<uint32_t>{1000, 1000, 500, 0}));
  EXPECT_EQ(read, value);
  EXPECT_EQ(qvtBlobStreamSeek(reader, 2400), 2400u);
  EXPECT_EQ(qvtBlobStreamRead(reader, read.data(), 1000), 100u);
  qvtBlobStreamSeek(reader, 9000);
  EXPECT_EQ(qvtBlobStreamRead(reader, read.data(), 1000), 0u);
  qvtBlobStreamClose(reader);
  qvtRollbackTransaction(t);
}

// The file of a reference was removed and its number went to a new value:
// the old reference reads nothing, never the new bytes.
TEST(LargeObjects, StaleReferenceAfterTheNumberWasReused) {
  StoredDatabase db;
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  QVTBlobRef old{};
  ASSERT_TRUE(qvtWriteBlob(t, 0, &old, "first!", 6, 0));
  EXPECT_EQ(qvtCommitTransaction(t), 0u);  // never stored: removed
  t = db.begin(1, QVTDisciplineOptimistic);
  QVTBlobRef fresh{};
  ASSERT_TRUE(qvtWriteBlob(t, 0, &fresh, "second", 6, 0));
  ASSERT_EQ(qvtBlobRefFile(&fresh), qvtBlobRefFile(&old));  // the number was reused
  EXPECT_EQ(qvtReadBlob(t, &old), nullptr);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorReadChanged));
  qvtRollbackTransaction(t);
  t = db.begin(1, QVTDisciplineOptimistic);
  ASSERT_TRUE(qvtWriteBlob(t, 0, &fresh, "second", 6, 0));
  EXPECT_EQ(qvtOpenBlobStream(db.database, t, &old), nullptr);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorReadChanged));
  qvtRollbackTransaction(t);
}

// References made to match another kind of file's size and stamp read and
// stream nothing.
TEST(LargeObjects, ForgedReferencesReadNothing) {
  StoredDatabase db;
  const uint32_t id = db.createTable(2);
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  QVPhysicalTable* table = qvtOpenTable(t, id, 0)->physical;
  auto forge = [&](int32_t number) {
    QVTBlobRef ref{};
    memcpy(ref.bytes, qvttest::forgedReference(db.database, number).data(), sizeof ref.bytes);
    return ref;
  };
  QVTBlobRef good{};
  ASSERT_TRUE(qvtWriteBlob(t, 0, &good, "twelve bytes", 12, 0));
  QVTBlobRef wrongStamp = good, wrongLength = good;
  store_be32(wrongStamp.bytes + 4, qvtBlobRefStamp(&good) + 1);
  store_be32(wrongLength.bytes + 8, 5000);  // longer than the file
  const struct {
    const char* name;
    QVTBlobRef ref;
  } cases[] = {
      {"the table file", forge(table->fileNumber)},
      {"the value store's access file", forge(table->valueAccessFile)},
      {"the value store's data file", forge(table->valueDataFile)},
      {"the free-row file", forge(table->freeRows.fileNumber)},
      {"a wrong stamp", wrongStamp},
      {"a wrong length", wrongLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qvtReadBlob(t, &c.ref), nullptr);
    EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorReadChanged));
    qvtClearErrorCode(t);
    EXPECT_EQ(qvtOpenBlobStream(db.database, t, &c.ref), nullptr);
    EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorReadChanged));
    EXPECT_EQ(qvtOpenBlobStream(db.database, nullptr, &c.ref), nullptr);
  }
  QVTBlobRef past = forge(0x0FFFFFF0);
  EXPECT_EQ(qvtReadBlob(t, &past), nullptr);  // a missing file: no error
  EXPECT_EQ(qvtErrorCode(t), 0);
  EXPECT_EQ(qvtOpenBlobStream(db.database, t, &past), nullptr);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorReadChanged));
  qvtRollbackTransaction(t);
  EXPECT_EQ(db.scanCommitted(id).size(), 2u);
}

std::string text(uint8_t* bytes, uint32_t length) {
  std::string value = bytes ? std::string(reinterpret_cast<char*>(bytes), length) : "NULL";
  free(bytes);
  return value;
}

// A row's large-object column: length and value now and as the row was
// before the transaction changed it, NULL as 0 and null.
TEST(LargeObjects, ColumnValuesNowAndBefore) {
  StoredDatabase db;
  const uint32_t id = db.createTable(2, true);
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  QVTBlobRef first{}, second{};
  ASSERT_TRUE(qvtWriteBlob(t, 0, &first, "first value", 11, 0));
  QVTRow* row = qvtFetchRow(h, 0);
  ASSERT_TRUE(qvtSetColumnValue(row, 3, first.bytes, sizeof first.bytes));
  qvtReleaseRow(row);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);

  t = db.begin(3, QVTDisciplineLocking);
  h = qvtOpenTable(t, id, 1);
  ASSERT_TRUE(qvtWriteBlob(t, 0, &second, "the second", 10, 0));
  row = qvtFetchRow(h, 0);
  ASSERT_TRUE(qvtSetColumnValue(row, 3, second.bytes, sizeof second.bytes));
  EXPECT_EQ(qvtBlobLength(row, 3), 10u);
  EXPECT_EQ(text(qvtBlobValue(row, 3), 10), "the second");
  EXPECT_EQ(qvtOldBlobLength(row, 3), 11u);
  EXPECT_EQ(text(qvtOldBlobValue(row, 3), 11), "first value");
  qvtReleaseRow(row);
  QVTRow* empty = qvtFetchRow(h, 1);
  EXPECT_EQ(qvtBlobLength(empty, 3), 0u);
  EXPECT_EQ(qvtBlobValue(empty, 3), nullptr);
  EXPECT_EQ(qvtOldBlobValue(empty, 3), nullptr);
  qvtReleaseRow(empty);
  qvtRollbackTransaction(t);
}

// A snapshot reader reads the object its version holds, though a later
// commit replaced it and removed its file.
TEST(LargeObjects, SnapshotReadsItsVersionsObject) {
  StoredDatabase db;
  const uint32_t id = db.createTable(1, true);
  auto store = [&](const std::string& value) {
    QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
    QVTBlobRef ref{};
    EXPECT_TRUE(qvtWriteBlob(t, 0, &ref, value.data(), uint32_t(value.size()), 0));
    QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 1), 0);
    EXPECT_TRUE(qvtSetColumnValue(row, 3, ref.bytes, sizeof ref.bytes));
    qvtReleaseRow(row);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    return qvtBlobRefFile(&ref);
  };
  const int32_t oldFile = store("as the snapshot saw it");
  QVTTransaction* snapshot = db.begin(QVTIsolationSnapshot, QVTDisciplineLocking);
  ASSERT_NE(qvtOpenTable(snapshot, id, 0), nullptr);
  store("replaced");
  EXPECT_FALSE(exists(db, oldFile));
  QVTRow* row = qvtFetchRow(qvtOpenTable(snapshot, id, 0), 0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(text(qvtBlobValue(row, 3), qvtBlobLength(row, 3)), "as the snapshot saw it");
  EXPECT_EQ(qvtErrorCode(snapshot), 0);
  qvtReleaseRow(row);
  qvtRollbackTransaction(snapshot);
}

// The request reader's seam writes through the real table layer; a zone
// outside a disk zone's range writes nothing.
TEST(LargeObjects, WriteServiceOfTheRequestReader) {
  StoredDatabase db;
  bool (*service)(void*, int32_t, QVTBlobRef*, const void*, uint32_t, int32_t) = qvtWriteBlobService;
  QVTTransaction* t = db.begin(1, QVTDisciplineOptimistic);
  QVTBlobRef ref{};
  for (int32_t zone : {-1, 0x10000}) EXPECT_FALSE(service(t, 0, &ref, "x", 1, zone)) << zone;
  EXPECT_FALSE(service(nullptr, 0, &ref, "x", 1, 0));
  ASSERT_TRUE(service(t, 1, &ref, "inline", 6, 0));
  EXPECT_EQ(qvtBlobRefKind(&ref), 1u);
  EXPECT_EQ(text(qvtReadBlob(t, &ref), 6), "inline");
  qvtRollbackTransaction(t);
}

}  // namespace
