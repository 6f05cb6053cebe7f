// Row layouts: the offsets a layout gives, its stored form and listing,
// reshaping and the setters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "IOStorage.h"
#include "QVTKinds.h"
#include "QVTRowLayout.h"
#include "TestDatabase.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Data-type codes used below.
constexpr uint32_t kInt = 2, kSmallInt = 3, kChar = 9, kVarchar = 10;

struct Column {
  uint32_t size, varying, storage, type;
};

// The offsets are computed only after every column is set, because each offset depends on the
// sizes before it. The check is non-fatal, so the layout is returned even when the computation
// fails, and the caller frees it with qvtFreeRowLayout.
QVTRowLayout* makeLayout(const std::vector<Column>& columns, uint32_t extras = 0) {
  QVTRowLayout* layout = qvtNewRowLayout(uint32_t(columns.size()), extras);
  for (uint32_t i = 0; i < columns.size(); i++)
    qvtSetLayoutColumn(layout, i, columns[i].size, columns[i].varying, columns[i].storage, columns[i].type);
  EXPECT_TRUE(qvtComputeLayoutOffsets(layout));
  return layout;
}

std::vector<Column> ints(int n) { return std::vector<Column>(size_t(n), Column{4, 0, 0, kInt}); }

// One table row: the columns and extras to lay out, then what the computed layout must hold. The
// checking loop runs over offsets and reads stored at the same index, so stored must be at least
// as long as offsets. Both may be shorter than columns, as in the cases with 31 and 32 columns,
// where only the first column is checked.
struct OffsetCase {
  const char* name;
  std::vector<Column> columns;
  uint32_t extras;
  int32_t bitmap;
  std::vector<int32_t> offsets;  // of the first columns
  std::vector<int32_t> stored;
  uint32_t physical;
  int32_t inMemory;
  uint32_t outOfLine;
  int32_t largeObjects;
};

TEST(RowLayout, OffsetsAsATable) {
  // Sizes add up as bitmap, 4 bytes per system extra, then the columns on 4-byte offsets, with the
  // total rounded up to 4. For the first case that is 4 + 4 + 14 = 22, raised to 24, where 14 is a
  // 4-byte length plus 10 bytes of text. The in-memory size adds the bitmap again and 8 bytes per
  // out-of-line column: 24 + 4 = 28 here, 24 + 16 + 4 = 44 with two such columns. The bitmap grows
  // to 8 bytes at 32 columns already, not at 33.
  const OffsetCase cases[] = {
      {"int and varchar(10) in the row", {{4, 0, 0, kInt}, {10, 1, 0, kVarchar}}, 0, 4, {4, 8}, {4, 14}, 24, 28, 0, 0},
      {"no columns", {}, 0, 4, {}, {}, 8, 12, 0, 0},
      {"31 columns", ints(31), 0, 4, {4}, {4}, 128, 132, 0, 0},
      {"32 columns", ints(32), 0, 8, {8}, {4}, 136, 144, 0, 0},
      {"blob varying out of line", {{1000, 1, 1, QVTTypeBlob}}, 0, 4, {4}, {12}, 16, 20, 0, 1},
      {"clob of size 0", {{0, 0, 2, QVTTypeClob}, {4, 0, 0, kInt}}, 0, 4, {4, 16}, {12, 4}, 20, 24, 0, 1},
      {"varying and fixed out of line", {{100, 1, 1, kVarchar}, {50, 0, 2, kChar}}, 0, 4, {4, 16}, {12, 8}, 24,
       24 + 16 + 4, 2, 0},
      {"system extras before the columns", {{4, 0, 0, kInt}}, 2, 4, {12}, {4}, 16, 20, 0, 0},
      {"short columns on 4-byte offsets", {{1, 0, 0, kChar}, {3, 0, 0, kChar}, {2, 0, 0, kSmallInt}}, 0, 4,
       {4, 8, 12}, {1, 3, 2}, 16, 20, 0, 0},
      {"a short row is raised to 8", {{1, 0, 0, kChar}}, 0, 4, {4}, {1}, 8, 12, 0, 0},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    QVTRowLayout* layout = makeLayout(c.columns, c.extras);
    EXPECT_EQ(layout->bitmapBytes, c.bitmap);
    for (size_t i = 0; i < c.offsets.size(); i++) {
      EXPECT_EQ(layout->columns[i].offset, c.offsets[i]) << "column " << i;
      EXPECT_EQ(layout->columns[i].storedLength, c.stored[i]) << "column " << i;
      EXPECT_EQ(qvtLayoutColumnStoredSize(layout, uint32_t(i)), uint32_t(c.stored[i])) << "column " << i;
    }
    EXPECT_EQ(layout->physicalRowSize, c.physical);
    EXPECT_EQ(layout->rowSize, c.inMemory);
    EXPECT_EQ(layout->outOfLineCount, c.outOfLine);
    EXPECT_EQ(layout->largeObjectCount, c.largeObjects);
    // These layouts have no constraint slots, so the place where slots would begin is the end of
    // the physical row.
    EXPECT_EQ(qvtLayoutConstraintStart(layout), c.physical);
    qvtFreeRowLayout(layout);
  }
}

// The column asks for 5000 varying bytes out of line, and all three wishes are overridden. It gets
// no out-of-line slot either, hence -1, so it must not be counted among the out-of-line columns.
TEST(RowLayout, LargeObjectColumnsAreForcedToAReference) {
  QVTRowLayout* layout = makeLayout({{5000, 1, 1, QVTTypeBlob}});
  EXPECT_EQ(qvtLayoutColumnSize(layout, 0), QVTBlobRefSize);
  EXPECT_EQ(qvtLayoutColumnVarying(layout, 0), 0u);
  EXPECT_EQ(qvtLayoutColumnStorage(layout, 0), QVTStorageInRow);
  EXPECT_EQ(layout->columns[0].outOfLineSlot, -1);
  qvtFreeRowLayout(layout);
}

TEST(RowLayout, RowsThatDoNotFitAreRefused) {
  QVTRowLayout* layout = qvtNewRowLayout(2, 0);
  // Two such columns add up to 0xFFFFFFE0, which still fits an unsigned 32-bit sum but not a
  // signed one. A check that only looks for unsigned wrap-around would let this row through.
  qvtSetLayoutColumn(layout, 0, 0x7FFFFFF0, 0, 0, kChar);
  qvtSetLayoutColumn(layout, 1, 0x7FFFFFF0, 0, 0, kChar);
  EXPECT_FALSE(qvtComputeLayoutOffsets(layout));
  qvtFreeRowLayout(layout);
  // Here the extras alone overflow: 4 + 4 * 0xFFFFFFFF wraps to 0 in 32 bits and would pass for a
  // tiny row. A refused layout still belongs to the caller and is freed as usual.
  layout = qvtNewRowLayout(0, 0xFFFFFFFF);
  EXPECT_FALSE(qvtComputeLayoutOffsets(layout));
  qvtFreeRowLayout(layout);
}

// --- Stored form --------------------------------------------------------------------

void put32(Bytes& b, uint32_t v) {
  // The highest byte goes first, so 0x42 becomes 00 00 00 42. The counter has to be signed, since
  // an unsigned one would never fall below 0 and the loop would not end.
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// One column takes 18 bytes in the file, four 32-bit words and one 16-bit word. The fields are
// written one at a time because the struct itself may be padded and holds host byte order.
struct StoredColumn {
  uint32_t flags, size, type, collation;
  uint16_t zone;
};
// Builds the expected bytes without the layout code, so that reader and writer are each checked
// against an independent image. The order is fixed: three counts (columns, extras, slots), the
// columns, then one 32-bit key per slot. The length is 12 + 18 * columns + 4 * slots, so three
// columns and one slot give 70 bytes.
Bytes storedImage(const std::vector<StoredColumn>& columns, const std::vector<uint32_t>& slots, uint32_t extras = 0) {
  Bytes b;
  put32(b, uint32_t(columns.size()));
  put32(b, extras);
  put32(b, uint32_t(slots.size()));
  for (const StoredColumn& c : columns) {
    put32(b, c.flags);
    put32(b, c.size);
    put32(b, c.type);
    put32(b, c.collation);
    put16(b, c.zone);
  }
  for (uint32_t key : slots) put32(b, key);
  return b;
}

// INT; VARCHAR(100) normalized out of line, collation 7; CHAR(50) out of
// line in disk zone 2; one constraint slot 0x42.
const std::vector<StoredColumn> kColumns = {
    {0x0, 4, kInt, 0xFFFFFFFF, 0xFFFF},
    {0x3, 100, kVarchar, 7, 0xFFFF},
    {0x4, 50, kChar, 0xFFFFFFFF, 0x0002},
};

class StoredLayout : public testing::Test {
 protected:
  // The transaction comes first because the file is created within it. The destructor commits it
  // before closing the file, and releases the storage system last because both depend on it.
  StoredLayout() {
    transaction_ = IONewTransaction(db_.system);
    file_ = IOCreateFile(transaction_, 1, 0);
  }
  ~StoredLayout() override {
    IOCommitTransaction(transaction_, 0);
    IOCloseFile(file_);
    IOReleaseSystem(db_.system);
  }
  // The file holds exactly a 112-byte header and the bytes.
  void store(const Bytes& bytes) {
    // The header is filled with a non-zero byte, so a reader that starts before position 112 picks
    // up absurd counts instead of harmless zeros.
    Bytes all(112, 0xEE);
    all.insert(all.end(), bytes.begin(), bytes.end());
    // Cutting the file to nothing first drops the tail of a longer image stored earlier. The
    // damage cases depend on this, since they test what happens when the file ends too soon.
    ASSERT_TRUE(IOSetFileSize(file_, 0));
    ASSERT_TRUE(IOWrite(file_, 0, all.data(), all.size()));
  }
  Bytes stored(uint64_t length) {
    Bytes bytes(length);
    EXPECT_TRUE(IORead(file_, 112, bytes.data(), length));
    return bytes;
  }

  qvttest::StorageFile db_;
  IOTransaction* transaction_ = nullptr;
  IOFile* file_ = nullptr;
};

TEST_F(StoredLayout, WritesTheBigEndianImage) {
  QVTRowLayout* layout = makeLayout({{4, 0, 0, kInt}, {100, 1, 1, kVarchar}, {50, 0, 2, kChar}});
  setCollationId(layout, 1, 7);
  layout->columns[2].diskZone = 2;
  // The layout was made without constraint slots, so the expected image has none. Columns that
  // were given no collation or disk zone must be written as all ones, which is how -1 looks in 32
  // and 16 bits.
  const Bytes expected = storedImage(kColumns, {});
  ASSERT_EQ(qvtLayoutStoredSize(layout), 12u + 18 * 3);
  // The zeros give the file its full length before the write, since a write past the end is
  // refused, as the last part of this test shows.
  store(Bytes(expected.size(), 0));
  uint64_t position = 112;
  ASSERT_TRUE(qvtWriteRowLayout(file_, &position, layout));
  EXPECT_EQ(position, 112 + expected.size());
  EXPECT_EQ(stored(expected.size()), expected);
  // A write the storage system refuses (past the file's end) reports false.
  position = 1 << 20;
  EXPECT_FALSE(qvtWriteRowLayout(file_, &position, layout));
  // A failed write leaves the position where it was; only a successful one moves it past the
  // layout.
  EXPECT_EQ(position, uint64_t(1 << 20));
  qvtFreeRowLayout(layout);
}

TEST_F(StoredLayout, ReadsBackAnEqualLayout) {
  const Bytes image = storedImage(kColumns, {0x42});
  store(image);
  uint64_t position = 112;
  QVTRowLayout* layout = qvtReadRowLayout(file_, &position);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(position, 112 + image.size());
  EXPECT_EQ(qvtLayoutStoredSize(layout), 12u + 18 * 3 + 4);
  ASSERT_EQ(layout->columnCount, 3u);
  // The flags decode to these kinds: 0x0 is in the row, 0x1 normalized and 0x4 separate, while 0x2
  // marks the column as varying. So 0x3 on the second column means normalized and varying.
  const uint32_t storage[] = {QVTStorageInRow, QVTStorageNormalized, QVTStorageSeparate};
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(layout->columns[i].number, i);
    EXPECT_EQ(layout->columns[i].type, kColumns[i].type);
    EXPECT_EQ(layout->columns[i].size, kColumns[i].size);
    EXPECT_EQ(layout->columns[i].collation, int32_t(kColumns[i].collation));
    EXPECT_EQ(layout->columns[i].storage, storage[i]);
    EXPECT_EQ(layout->columns[i].diskZone, int16_t(kColumns[i].zone));
  }
  EXPECT_EQ(layout->columns[1].varying, 1u);
  ASSERT_EQ(layout->constraintCount, 1u);
  EXPECT_EQ(layout->constraints[0].key, 0x42u);
  // The slot follows the columns: 4 bytes of bitmap, 4 for the INT, 12 for the normalized column
  // and 8 for the separate one make 28. The slot's own 4 bytes bring the physical row to 32.
  EXPECT_EQ(layout->constraints[0].offset, 28);
  EXPECT_EQ(qvtLayoutConstraintBytes(layout), 4u);
  EXPECT_EQ(layout->physicalRowSize, 32u);

  // Written again, the same bytes.
  store(Bytes(image.size(), 0));
  position = 112;
  ASSERT_TRUE(qvtWriteRowLayout(file_, &position, layout));
  EXPECT_EQ(stored(image.size()), image);
  qvtFreeRowLayout(layout);
}

TEST_F(StoredLayout, DamagedImagesGiveNone) {
  const Bytes whole = storedImage(kColumns, {0x42});
  struct Damage {
    const char* name;
    Bytes image;
  };
  Bytes shortHeader(whole.begin(), whole.begin() + 11);
  Bytes oneShort(whole.begin(), whole.end() - 1);
  Bytes hugeCount = whole;
  // The count turns from 3 into 0x7F000003. The reader has to hold it against the bytes left in
  // the file before relying on it.
  hugeCount[0] = 0x7F;  // columns the file cannot hold
  const Damage damages[] = {
      {"empty", {}},
      {"header cut", shortHeader},
      {"one byte short", oneShort},
      {"column count past the file", hugeCount},
      {"unknown flag bit", storedImage({{0x8, 4, kInt, 0xFFFFFFFF, 0xFFFF}}, {})},
      {"unknown type", storedImage({{0x0, 4, 26, 0xFFFFFFFF, 0xFFFF}}, {})},
      {"blob stored out of line", storedImage({{0x1, 12, QVTTypeBlob, 0xFFFFFFFF, 0xFFFF}}, {})},
      {"blob of another size", storedImage({{0x0, 8, QVTTypeBlob, 0xFFFFFFFF, 0xFFFF}}, {})},
      {"row too large", storedImage({{0x0, 4, kInt, 0xFFFFFFFF, 0xFFFF}}, {}, 0xFFFFFFFF)},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    store(d.image);
    uint64_t position = 112;
    EXPECT_EQ(qvtReadRowLayout(file_, &position), nullptr);
    // A refused image must not move the position, whether the fault shows in the header, in a
    // column or only when the offsets are computed, as in the last case.
    EXPECT_EQ(position, 112u);
  }
  // Exactly the bytes the counts name, at the end of the file, is whole.
  store(whole);
  uint64_t position = 112;
  QVTRowLayout* layout = qvtReadRowLayout(file_, &position);
  EXPECT_NE(layout, nullptr);
  qvtFreeRowLayout(layout);
}

TEST_F(StoredLayout, PrintsTheListing) {
  store(storedImage(kColumns, {0x42}));
  uint64_t position = 112;
  QVTRowLayout* layout = qvtReadRowLayout(file_, &position);
  ASSERT_NE(layout, nullptr);
  FILE* out = tmpfile();
  qvtPrintRowLayout(layout, out);
  // The stream began empty, so its position after printing is the length of the text. The rewind
  // is required as well: C allows a read after a write on one stream only with a flush or a
  // repositioning in between.
  std::string text(size_t(ftell(out)), '\0');
  rewind(out);
  ASSERT_EQ(fread(text.data(), 1, text.size(), out), text.size());
  fclose(out);
  // The row size of 52 is the 32 physical bytes plus 8 for each of two out-of-line columns and 4
  // for the bitmap. Numbers are printed in decimal and unsigned zones as 65535 when unset, so slot
  // key 0x42 reads 66.
  EXPECT_EQ(text,
            "   Column count      : 3\n"
            "   Constr count      : 1\n"
            "   System extras size: 0\n"
            "   Physical row size : 32\n"
            "   Row size          : 52\n"
            "   Dope count        : 2\n"
            "   Blob count        : 0\n"
            "   Column  Kind  Size    Offset Type  Col  Alloc  Dope  Dz\n"
            "       0           4       4     2    -1     4 65535\n"
            "       1   IV    100       8    10     7    12 65535    0\n"
            "       2   E      50      20     9    -1     8  2    1\n"
            "       0   C       4      28    66\n");
  qvtFreeRowLayout(layout);
}

// --- Reshaping and setters --------------------------------------------------------------

TEST(RowLayout, AddAndDropColumns) {
  QVTRowLayout* layout = makeLayout({{4, 0, 0, kInt}, {10, 1, 0, kVarchar}});
  setCollationId(layout, 1, 3);
  QVTRowLayout* added = qvtLayoutAddColumn(layout, 1, 20, 1, 1, kVarchar);
  ASSERT_NE(added, nullptr);
  ASSERT_EQ(added->columnCount, 3u);
  EXPECT_EQ(added->columns[1].type, kVarchar);
  EXPECT_EQ(added->columns[1].collation, -1);
  EXPECT_EQ(added->columns[1].diskZone, -1);
  EXPECT_EQ(added->columns[1].offset, 8);  // 12 bytes: length word and value reference
  EXPECT_EQ(added->columns[2].collation, 3);  // the old second column moved up
  EXPECT_EQ(added->columns[2].offset, 20);
  EXPECT_EQ(added->outOfLineCount, 1u);
  // A large object added at the end is a reference.
  QVTRowLayout* withBlob = qvtLayoutAddColumn(added, 3, 999, 1, 2, QVTTypeBlob);
  ASSERT_NE(withBlob, nullptr);
  EXPECT_EQ(withBlob->columns[3].storedLength, 12);
  EXPECT_EQ(withBlob->largeObjectCount, 1);

  // Dropping the INT moves the others down by one: the column added above is now first, at offset
  // 4 right after the bitmap, and the original VARCHAR with collation 3 is second.
  QVTRowLayout* dropped = qvtLayoutDropColumn(withBlob, 0);
  ASSERT_EQ(dropped->columnCount, 3u);
  EXPECT_EQ(dropped->columns[0].offset, 4);
  EXPECT_EQ(dropped->columns[1].collation, 3);
  EXPECT_EQ(dropped->largeObjectCount, 1);
  // Adding and dropping return new layouts and leave their source alone, so all four are freed
  // separately.
  for (QVTRowLayout* l : {layout, added, withBlob, dropped}) qvtFreeRowLayout(l);
}

TEST(RowLayout, SettersInPlace) {
  QVTRowLayout* layout = makeLayout({{4, 0, 0, kInt}, {100, 1, 1, kVarchar}, {50, 0, 2, kChar}});
  EXPECT_EQ(setCollationId(layout, 2, 9), 1);
  EXPECT_EQ(qvtLayoutColumnCollation(layout, 2), 9);
  EXPECT_EQ(qvtSetLayoutColumnType(layout, 0, 23), 1);
  EXPECT_EQ(qvtLayoutColumnType(layout, 0), 23u);
  // Storage kind: only out-of-line columns change.
  EXPECT_EQ(qvtSetLayoutColumnStorage(layout, 0, 1), 0);
  EXPECT_EQ(qvtLayoutColumnStorage(layout, 0), QVTStorageInRow);
  // The last argument works as a yes or no for normalized, not as a storage kind: 0 makes the
  // column separate and 1 makes it normalized. Neither value can move a column into or out of the
  // row.
  EXPECT_EQ(qvtSetLayoutColumnStorage(layout, 1, 0), 1);
  EXPECT_EQ(qvtLayoutColumnStorage(layout, 1), QVTStorageSeparate);
  EXPECT_EQ(qvtSetLayoutColumnStorage(layout, 2, 1), 1);
  EXPECT_EQ(qvtLayoutColumnStorage(layout, 2), QVTStorageNormalized);
  // Size: only varying out-of-line columns.
  EXPECT_EQ(qvtSetLayoutColumnSize(layout, 1, 500), 1);
  EXPECT_EQ(qvtLayoutColumnSize(layout, 1), 500u);
  EXPECT_EQ(qvtSetLayoutColumnSize(layout, 2, 500), 0);
  EXPECT_EQ(qvtSetLayoutColumnSize(layout, 0, 500), 0);
  EXPECT_EQ(qvtLayoutColumnSize(layout, 2), 50u);

  // Column 3 is the first number past the end. Each death test runs its statement in a child
  // process, so the layout here is still intact afterwards and has to be freed.
  EXPECT_DEATH(setCollationId(layout, 3, 1), "setCollationId: column does not exist");
  EXPECT_DEATH(qvtSetLayoutColumnType(layout, 3, 1), "qvptSetType: column does not exist");
  EXPECT_DEATH(qvtSetLayoutColumnStorage(layout, 3, 1), "qvptSetType: column does not exist");
  EXPECT_DEATH(qvtSetLayoutColumnSize(layout, 7, 1), "qvptSetType: column does not exist");
  qvtFreeRowLayout(layout);
}

}  // namespace
