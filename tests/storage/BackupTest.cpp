// Backup and restore: the stream checked byte by byte against an
// independent inflate, round trips into a new database and into an open
// one, every damage the restore must name, and a backup taken while
// writers commit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "IOBackup.h"
#include "IOBTree.h"
#include "IODevice.h"
#include "IODiskZone.h"
#include "IOFile.h"
#include "IORestore.h"
#include "IOStorage.h"
#include "IOTestDriver.h"
#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSThread.h"
#include "KSZone.h"
#include "BackupStreams.h"
#include "BytePattern.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

using iotest::keyText;
using iotest::Sink;
using iotest::sinkWrite;
using iotest::Source;
using iotest::sourceRead;
using iotest::pattern;
using iotest::compareKeys;
using iotest::deflateAll;
using iotest::inflateAll;
using iotest::treeValue;
using iotest::treeValues;
// The returned string holds the message text, so a test can compare or print it without handling
// the char pointer any further.
std::string take(char* message) { return iotest::takeText(message); }

// The rule written the slow way: each byte adds b + 1, a carry adds one.
uint32_t referenceSum(uint32_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The sum is made in 64 bits so that the carry stays visible in the high word. At most it is
    // 0xFFFFFFFF + 255 + 1 = 0x1000000FF, so the high word is 0 or 1 and adding it to the low word
    // cannot carry again. From 0xFFFFFFFF a zero byte gives 0x100000000, which folds to 0 + 1 = 1.
    const uint64_t s = uint64_t(sum) + p[i] + 1;
    sum = uint32_t(s) + uint32_t(s >> 32);
  }
  return sum;
}

// Counts over the whole process, since each call of backup() passes the hook. A test that checks
// the number must set it to 0 first.
int hookCalls = 0;
// backup() gives the address of hookCalls and a null pointer as the two context values, so the
// expectations here prove that both arrive unchanged and in order.
void countHook(void* a, void* b) {
  EXPECT_EQ(a, &hookCalls);
  EXPECT_EQ(b, nullptr);
  ++hookCalls;
}

// The flusher changes the description's free list under the system mutex.
void descrCopy(IOSystem* system, uint8_t* out) {
  KSMutexGuard guard(system->mutex);
  std::memcpy(out, system->descr, IOSystemDescrSize);
}

// Runs a whole backup in the order the stream needs: begin, run, end. Begin must give a stream,
// and both run and end must answer 1. sinkWrite takes at most 1000 bytes a call, so a backup made
// here also exercises the writer's handling of partly taken pieces.
Bytes backup(IOSystem* system, int flags = 0, int level = 6) {
  Sink sink;
  IOBackupStream* stream = IOBackupBegin(system, &sink, sinkWrite, flags, &hookCalls, nullptr, countHook, level, nullptr);
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(IOBackupRun(stream, nullptr), 1);
  EXPECT_EQ(IOBackupEnd(stream), 1);
  return sink.bytes;
}

// Has no destructor: a test that gets a system back must release it itself, and before the
// temporary directory goes out of scope.
struct Restored {
  IOSystem* system;
  int ok;
  std::string message;
};
// A null path means that the stream is read and checked but no database is made. The source lives
// only for this call, and sourceRead cuts the input into pieces of at most 7000 bytes.
Restored restore(const Bytes& stream, const char* path, int flags = 0, const char* key = nullptr, int reopen = 1,
                 const IORestoreDeviceMapping* mapping = nullptr) {
  Source source{&stream};
  // Starts at a value that is neither success (1) nor refusal (0), so a restore that returned
  // without setting it would fail either expectation.
  int ok = -1;
  char* message = nullptr;
  IOSystem* system =
      IORestoreSystemMapped(path, &source, sourceRead, flags, key, reopen, &ok, 0, mapping, &message);
  return {system, ok, take(message)};
}

// A database of plain files, some numbers freed again, one file with a
// cipher of its own; contents kept by number.
struct Database {
  // Tests count on the numbers a new database hands out: the first file added is 0, the next 1,
  // and so on. Declare the TempDir before the Database, so that the system is released before the
  // directory object is destroyed.
  std::string path;
  IOSystem* system = nullptr;
  std::map<int32_t, Bytes> files;

  // An empty key is passed on as a null pointer, which makes a database without a cipher.
  explicit Database(const std::string& p, const std::string& key = "") : path(p) {
    char* m = nullptr;
    system = ioCreateSystem(path.c_str(), IOServerUserMagic, key.empty() ? nullptr : key.c_str(), 0, &m);
    EXPECT_NE(system, nullptr) << take(m);
  }
  ~Database() { IOReleaseSystem(system); }

  // The cipher is exchanged between creating the file and the first write, so all of the content
  // is written under it. An empty content skips the write and leaves a committed file of size 0.
  // The number is read while the file is still open.
  int32_t add(const Bytes& bytes, bool ownCipher = false) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 7, 0);
    EXPECT_NE(file, nullptr);
    if (ownCipher) giveOwnCipher(file);
    EXPECT_TRUE(bytes.empty() || IOWrite(file, 0, bytes.data(), bytes.size()));
    IOCommitTransaction(t, 1);
    const int32_t number = IOFileNumber(file);
    IOCloseFile(file);
    files[number] = bytes;
    return number;
  }
  // The file must be connected to the transaction before it is written. The files map is left as
  // it was, so a test that compares contents afterwards has to refresh the entry itself.
  void change(int32_t number, uint64_t at, const Bytes& bytes) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOOpenFile(system, number);
    EXPECT_EQ(IOConnect(t, file), 1);
    EXPECT_TRUE(IOWrite(file, at, bytes.data(), bytes.size()));
    IOCommitTransaction(t, 1);
    IOCloseFile(file);
  }
  // Leaves the number free, which shows as a gap between the numbers in a later backup. The map
  // entry goes too, so expectSameFiles no longer asks for the file.
  void remove(int32_t number) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOOpenFile(system, number);
    EXPECT_EQ(IOConnect(t, file), 1);
    EXPECT_TRUE(IOUnlinkFile(file));
    IOCommitTransaction(t, 1);
    IOCloseFile(file);
    files.erase(number);
  }
  // The file key is stored enciphered under the database cipher, as the
  // descriptor keeps it.
  static void giveOwnCipher(IOFile* file) {
    // The lock is held over the whole exchange, so that kind, stored key and both ciphers change
    // together for whoever reads them under the file's mutex.
    KSMutexGuard guard(file->mutex);
    Bytes key = pattern(32, 99);
    file->cipherKind = kscKindXOR;
    // Without a database cipher the file key is wrapped under the default XOR cipher. The database
    // cipher is retained here so that the single release below balances on both paths.
    KSCipher* keyCipher =
        file->system->cipher ? kscRetainCipher(file->system->cipher) : kscDefaultCipher(kscKindXOR);
    // The file's number and creation version go into the enciphering, so the stored key can be
    // recovered only with the same two values. A restore therefore has to keep both.
    kscEncipher(keyCipher, uint32_t(file->number), uint32_t(file->creationVersion), key.data(), file->storedKey, 32);
    kscReleaseCipher(keyCipher);
    // The file holds one reference for each of its two cipher pointers. Both old ones are given up
    // first; the new cipher then serves reading and writing, and the write pointer takes a
    // reference of its own.
    kscReleaseCipher(file->readCipher);
    kscReleaseCipher(file->writeCipher);
    file->readCipher = kscCipherFromBytes(kscKindXOR, key.data(), file->system->zone);
    file->writeCipher = kscRetainCipher(file->readCipher);
  }
};

// A file that cannot be opened gives the single byte 0xEE instead of a crash, so the caller's
// comparison with the expected content reports it. An empty file gives no bytes and is not read at
// all.
Bytes readAll(IOSystem* system, int32_t number) {
  IOFile* file = IOOpenFile(system, number);
  if (!file) return {0xEE};
  Bytes bytes(IOFileSize(file));
  EXPECT_TRUE(bytes.empty() || IORead(file, 0, bytes.data(), bytes.size()));
  IOCloseFile(file);
  return bytes;
}

void expectSameFiles(IOSystem* restored, const std::map<int32_t, Bytes>& files) {
  for (const auto& [number, bytes] : files) EXPECT_EQ(readAll(restored, number), bytes) << "file " << number;
  // The file count is the first number past the end, so opening it must fail: the restore made no
  // further file there. Gaps between the expected numbers are not probed.
  EXPECT_EQ(IOOpenFile(restored, int32_t(IOFileCount(restored))), nullptr);
}

// --- The checksum ----------------------------------------------------------------

TEST(BackupChecksum, EachByteAddsItsValuePlusOneWithEndAroundCarry) {
  // The two cases starting just below the wrap differ on purpose. From 0xFFFFFFFF a zero byte adds
  // 1 and wraps, so the carry gives 1; from 0xFFFFFFFE it lands exactly on 0xFFFFFFFF, which stays
  // as it is and is not folded to 0.
  const struct {
    uint32_t start;
    Bytes bytes;
    uint32_t sum;
  } cases[] = {
      {0, {}, 0},
      {0, {'a', 'b', 'c'}, 0x129},  // 0x62 + 0x63 + 0x64
      {0xFFFFFFFF, {0}, 1},         // the carry comes round
      {0xFFFFFFFE, {0}, 0xFFFFFFFF},
      {0xFFFFFF00, {0xFF, 0xFF}, 0x101},  // 0x1_0000_0000 carries to 1, then 0x101
  };
  for (const auto& c : cases) EXPECT_EQ(ioBackupChecksum(c.start, c.bytes.data(), c.bytes.size()), c.sum);
  // Long runs and starts near the wrap agree with the byte-by-byte rule.
  const Bytes bytes = pattern(3 << 20, 5);
  // 3 MiB of bytes add at most 3 * 2^20 * 256 = 0x30000000. The starts 0, 1 and 0x7FFFFFFF
  // therefore never wrap, while the two near the top do so once, somewhere inside the run, where a
  // fast implementation must still place the carry rightly.
  for (uint32_t start : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFF00u, 0xFFFFFFFFu})
    EXPECT_EQ(ioBackupChecksum(start, bytes.data(), bytes.size()), referenceSum(start, bytes.data(), bytes.size()));
}

// --- The stream, read with zlib alone ----------------------------------------------------

TEST(Backup, StreamLayoutReadWithZlibAlone) {
  qvtest::TempDir dir;
  Database db(dir.file("Sales"));
  // The six files get the numbers 0 to 5. Number 0 has one byte, 2 is empty, 3 has a cipher of its
  // own and 5 fills one block exactly; 1 and 4 are removed again before the backup.
  db.add(pattern(1, 1));
  const int32_t gone = db.add(pattern(600, 2));
  db.add({});
  db.add(pattern(70000, 3), true);
  const int32_t gone2 = db.add(pattern(10, 4));
  db.add(pattern(512, 5));
  db.remove(gone);
  db.remove(gone2);
  hookCalls = 0;
  const Bytes stream = backup(db.system);
  EXPECT_EQ(hookCalls, 1);
  const Bytes b = inflateAll(stream);

  // Fixed fields take the first 104 bytes, then come four bytes of name length and the name
  // itself. This must stop the test when it fails, since the lines below index into those bytes.
  ASSERT_GE(b.size(), 108u);
  EXPECT_EQ(load_be32(&b[0]), 0xBBEFBBD3u);
  EXPECT_EQ(load_be32(&b[4]), IOServerUserMagic);
  EXPECT_EQ(load_be64(&b[8]), 4u) << "six numbers, two free: four records";
  EXPECT_EQ(load_be64(&b[16]), b.size() + 46) << "the estimate";
  EXPECT_EQ(load_be64(&b[24]), IOCommitVersion(db.system) - 0) << "no commit since the backup";
  EXPECT_EQ(load_be64(&b[40]) >> 32, 0u);
  EXPECT_EQ(int32_t(load_be32(&b[48])), -5);
  // The id words are compared as raw bytes, which also shows that the stream keeps them in the
  // same byte order as the description.
  EXPECT_EQ(std::memcmp(&b[52], db.system->descr + IOSDIdWord0, 4), 0);
  EXPECT_EQ(std::memcmp(&b[56], db.system->descr + IOSDIdWord1, 4), 0);
  EXPECT_EQ(std::memcmp(&b[60], db.system->descr + IOSDIdWord2, 4), 0);
  const uint32_t nameLength = load_be32(&b[104]);
  EXPECT_EQ(std::string(b.begin() + 108, b.begin() + 108 + nameLength), db.path);
  size_t at = 108 + nameLength;
  // The stream checksum starts with the header and the name, leaves out the descriptor area and
  // its length word, and goes on with the file records. The area is therefore skipped below
  // without being added.
  uint32_t sum = referenceSum(0, b.data(), at);
  const uint32_t d = load_be32(&b[at]);
  // The area follows its own length word and fills whole 512-byte units.
  EXPECT_EQ(d % 512, 0u);
  EXPECT_GT(d, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[at + 4])), "SYSTEM");
  at += 4 + d;

  std::vector<int32_t> numbers;
  for (int record = 0; record < 4; ++record) {
    const IOBackupFileHeader h = ioLoadBackupFileHeader(&b[at]);
    numbers.push_back(h.number);
    const Bytes& content = db.files.at(h.number);
    // These are plain files, so their data are stored as whole blocks: 70000 bytes give (70000 +
    // 511) / 512 = 137 blocks, or 70144 bytes in the stream. The empty file has a header and a
    // checksum but no data between them.
    EXPECT_EQ(h.organisation, 0);
    EXPECT_EQ(h.byteSize, content.size());
    EXPECT_EQ(h.blockCount, (content.size() + 511) / 512) << "a 1-byte file is one whole block";
    EXPECT_EQ(h.type, 7);
    EXPECT_EQ(h.pageSize, 512u);
    EXPECT_EQ(h.links, 1);
    EXPECT_EQ(h.cipherKind, h.number == 3 ? kscKindXOR : 0);
    const size_t data = h.blockCount * 512;
    // A record's checksum covers its 103 header bytes and its data as they stand in the stream:
    // enciphered where the file has a cipher, and with the filling of the last block included.
    uint32_t fileSum = referenceSum(0, &b[at], IOBackupFileHeaderSize + data);
    // Only the content's own length is compared, so nothing is asked of the filling after it. For
    // the file with its own cipher it is enough that the first 64 bytes differ from the plain
    // text.
    if (h.cipherKind == 0) EXPECT_TRUE(std::equal(content.begin(), content.end(), &b[at + 103]));
    else EXPECT_NE(std::memcmp(&b[at + 103], content.data(), 64), 0) << "stored enciphered";
    at += IOBackupFileHeaderSize + data;
    EXPECT_EQ(load_be32(&b[at]), fileSum) << h.number;
    // The stream checksum also takes in the record's own four checksum bytes, hence the + 4. The
    // position was already moved past the data, so the start of the record is worked out
    // backwards.
    sum = referenceSum(sum, &b[at - IOBackupFileHeaderSize - data], IOBackupFileHeaderSize + data + 4);
    at += 4;
  }
  EXPECT_EQ(numbers, (std::vector<int32_t>{0, 2, 3, 5})) << "free numbers leave gaps";
  EXPECT_EQ(load_be32(&b[at]), sum) << "stream checksum";
  // The stream checksum is the last thing in the stream; nothing may follow it.
  EXPECT_EQ(at + 4, b.size());
  // The size asked for beforehand is the same estimate the header carries. With the second
  // argument 1 the answer is a fifth of it, rounded down.
  EXPECT_EQ(IOBackupSize(db.system, 0), b.size() + 46);
  EXPECT_EQ(IOBackupSize(db.system, 1), (b.size() + 46) / 5);
}

// --- Round trips ----------------------------------------------------------------------------

TEST(Backup, RestoreIntoNewFileGivesTheSameFilesIdsAndVersions) {
  qvtest::TempDir dir;
  const std::string key = keyText(kscKindDES);
  Database db(dir.file("Sales"), key);
  // Sizes run from 3 to 200003 bytes in steps of 40000, so no file ends on a block boundary. File
  // 2 has its own cipher on top of the database key.
  for (int i = 0; i < 6; ++i) db.add(pattern(size_t(i) * 40000 + 3, i), i == 2);
  db.remove(4);
  db.change(1, 100, pattern(3000, 77));
  // change() does not touch the map, so the expected content is read back from the source database
  // before the backup is taken.
  db.files[1] = readAll(db.system, 1);
  const Bytes stream = backup(db.system);
  uint8_t before[IOSystemDescrSize];
  descrCopy(db.system, before);

  Restored r = restore(stream, dir.file("Copy").c_str(), 0, key.c_str());
  ASSERT_EQ(r.ok, 1) << r.message;
  ASSERT_NE(r.system, nullptr);
  expectSameFiles(r.system, db.files);
  uint8_t after[IOSystemDescrSize];
  descrCopy(r.system, after);
  // Ids, key id and unlink limit are 32-bit fields and compared in a loop; the two versions are 64
  // bits wide and follow on their own.
  for (uint32_t offset : {IOSDIdWord0, IOSDIdWord1, IOSDIdWord2, IOSDKeyId, IOSDUnlinkLimit})
    EXPECT_EQ(load_be32(after + offset), load_be32(before + offset)) << offset;
  EXPECT_EQ(load_be64(after + IOSDCommitVersion), load_be64(before + IOSDCommitVersion));
  EXPECT_EQ(load_be64(after + IOSDTransactionVersion), load_be64(before + IOSDTransactionVersion));
  // The creation version must survive because a file's stored key is enciphered with it; with
  // another one file 2 could not recover its key.
  for (const auto& [number, bytes] : db.files) {
    IOFile* a = IOOpenFile(db.system, number);
    IOFile* b = IOOpenFile(r.system, number);
    EXPECT_EQ(a->creationVersion, b->creationVersion);
    EXPECT_EQ(a->cipherKind, b->cipherKind);
    IOCloseFile(a);
    IOCloseFile(b);
  }
  IOReleaseSystem(r.system);
}

TEST(Backup, ListingWithoutPathChecksEverythingAndCreatesNothing) {
  qvtest::TempDir dir;
  Database db(dir.file("Sales"));
  db.add(pattern(1000, 1));
  db.add(pattern(5, 2));
  // Both listings go to stderr, so each run is captured separately. A capture must be fetched
  // before the next one starts.
  testing::internal::CaptureStderr();
  const Bytes stream = backup(db.system, IOBackupListing);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("Backup of " + db.path + " dated "), std::string::npos) << written;

  testing::internal::CaptureStderr();
  Restored r = restore(stream, nullptr, IORestoreListing);
  const std::string listed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.system, nullptr);
  for (const char* line :
       {"Restore of ", "   User magic      0bbe0bbe\n", "   Number of files        2\n", "Device description:\n",
        "  SYSTEM    ", "DiskZones:\n", "         0 SYSTEM        0\n",
        " Org     Name.Creation    Bytes.Blocks Links  Version Type Page    Zone  Esize    Min    Max    Perc   Slack  "
        "Cipher Checksum\n",
        "File check sum "})
    EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
  // The per-file lines of the writer and the reader agree, checksums included.
  const size_t first = written.find("\n   A ");
  // Finds the writer's first per-file line. The text searched for below begins after the newline
  // found here and includes the one that ends the line: with newlines at 10 and 50 it is the 40
  // characters from 11 to 50. A line that merely starts alike would not match.
  ASSERT_NE(first, std::string::npos) << written;
  EXPECT_NE(listed.find(written.substr(first + 1, written.find('\n', first + 1) - first)), std::string::npos);
  EXPECT_NE(listed.find(" OK\n"), std::string::npos);

  testing::internal::CaptureStderr();
  // Reading only the header still counts as success, and the listing must stop before the device
  // description.
  r = restore(stream, nullptr, IORestoreListing | IORestoreHeaderOnly);
  const std::string header = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.ok, 1);
  EXPECT_NE(header.find("   Phase context:  "), std::string::npos);
  EXPECT_EQ(header.find("Device description:"), std::string::npos) << "the header only";
}

// --- Damage ----------------------------------------------------------------------------------

TEST(Backup, EveryDamageIsNamed) {
  qvtest::TempDir dir;
  const std::string key = keyText(kscKindDES);
  Database plain(dir.file("Plain"));
  plain.add(pattern(2000, 1));
  plain.add(pattern(3000, 2));
  // Damage is done to the inflated bytes, which are then deflated again. zlib's own check holds
  // for the result, so the restore has to find the damage by its own rules.
  const Bytes good = inflateAll(backup(plain.system));
  Database secret(dir.file("Secret"), key);
  secret.add(pattern(100, 3));
  const Bytes enciphered = backup(secret.system);

  const uint32_t nameLength = load_be32(&good[104]);
  // Offset of the area's length word; the first file record follows the area. With a name of 20
  // bytes and an area of 512 this gives 128 and 128 + 4 + 512 = 644.
  const size_t area = 108 + nameLength;
  const size_t firstFile = area + 4 + load_be32(&good[area]);
  auto changed = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return deflateAll(b);
  };
  // The shortened bytes become a complete deflate stream, so the reader simply runs out of data.
  // The cases that shorten the deflated bytes themselves test the other kind of truncation, where
  // the deflate stream has no proper end.
  auto cut = [&](size_t length) { return deflateAll(Bytes(good.begin(), good.begin() + long(length))); };
  Bytes longName = good;
  store_be32(&longName[104], 1025);
  const Bytes whole = backup(plain.system);
  Bytes stored = good;
  // The stream ends with its checksum, so this changes the checksum and nothing it covers.
  stored.back() ^= 1;
  // Zone 0 of the area over a partition no device defines.
  Bytes noSystemZone = good;
  {
    // The record is looked up by its bytes, as its offset depends on what stands before it in the
    // area. Byte 10, just before the four 0xFF bytes, then goes from 0 to 9.
    const uint8_t record[] = {0, 0, 'S', 'Y', 'S', 'T', 'E', 'M', 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    auto at = std::search(noSystemZone.begin() + long(area), noSystemZone.begin() + long(firstFile),
                          std::begin(record), std::end(record));
    EXPECT_NE(at, noSystemZone.begin() + long(firstFile)) << "the zone records";
    if (at != noSystemZone.begin() + long(firstFile)) at[10] = 9;
  }
  // A number whose free descriptors below it no disk could hold.
  Bytes farNumber = good;
  // The file number stands at offset 2 of the record. 0x7FFFFFFE is the 2147483646 in the expected
  // message.
  store_be32(&farNumber[firstFile + 2], 0x7FFFFFFE);
  // A number a disk could hold, whose 12.8 MB of free descriptors a stream
  // of a few kilobytes cannot justify.
  Bytes fewBytesManyNumbers = good;
  store_be32(&fewBytesManyNumbers[firstFile + 2], 100000);

  // Most changed streams also fail a checksum, so the exact message tells which check came first:
  // a field that cannot be used has to be refused by name before the sums are compared at the end
  // of the record or of the stream.
  const struct {
    const char* what;
    Bytes stream;
    const char* key;
    std::string message;
  } cases[] = {
      {"not deflate", Bytes(500, 'x'), nullptr, "Could not read header - not a backup file"},
      {"empty", {}, nullptr, "Could not read header - not a backup file"},
      {"header cut", cut(60), nullptr, "Could not read header - not a backup file"},
      {"magic", changed(0, 0x00), nullptr, "Wrong magic number - not a backup file"},
      {"name length", deflateAll(longName), nullptr, "Name of original too long - not a backup file"},
      {"key missing", enciphered, nullptr, "Backup is encrypted - you must specify the correct encryption key"},
      {"other key", enciphered, "DES 12345678 00", "Backup is encrypted - you must specify the correct encryption key"},
      {"key given", deflateAll(good), key.c_str(), "Backup is not encrypted - do not specify an encryption key"},
      {"cut in a file header", cut(firstFile + 50), nullptr, "Could not read file header - the backup file is truncated"},
      {"data byte", changed(firstFile + 103 + 17, uint8_t(good[firstFile + 103 + 17] + 1)), nullptr,
       "Check sum error in file 0"},
      {"stream checksum", deflateAll(stored), nullptr, "File check sum NOT OK"},
      {"file number far past the count", deflateAll(farNumber), nullptr,
       "Cannot create file 2147483646 - its number is past what the backup carries"},
      {"file number past what the stream carried", deflateAll(fewBytesManyNumbers), nullptr,
       "Cannot create file 100000 - its number is past what the backup carries"},
      {"unknown file type", changed(firstFile + 1, 7), nullptr, "ioRestoreFile: Unknown file type"},
      {"system zone over no partition", deflateAll(noSystemZone), nullptr, "No such partition"},
      {"cut in the stream checksum", Bytes(whole.begin(), whole.end() - 8), nullptr,
       "Could not read file header - the backup file is truncated"},
      {"deflate end missing", Bytes(whole.begin(), whole.end() - 2), nullptr, "The backup file is damaged or truncated"},
      {"bytes after the stream checksum", deflateAll([&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()),
       nullptr, "The backup file is damaged or truncated"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each case, so that whatever a refused restore leaves behind cannot
    // influence the next one.
    const std::string path = dir.file("R" + std::to_string(n++));
    Restored r = restore(c.stream, path.c_str(), 0, c.key, 0);
    EXPECT_EQ(r.ok, 0) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.system, nullptr);
    // A refused restore may leave a file, but one below 4 MiB. The case with number 100000 would
    // take 12.8 MB for free descriptors alone, so the limit shows that the number was refused
    // before the space was claimed.
    struct stat made;
    if (stat(path.c_str(), &made) == 0) {
      EXPECT_LT(made.st_size, 4 << 20) << c.what;
    }
    if (std::string(c.what) == "key missing") {
      struct stat st;
      EXPECT_NE(stat(path.c_str(), &st), 0) << "nothing is created before the key check";
    }
  }
  // A byte of the descriptor area's padding is not interpreted.
  Restored r = restore(changed(firstFile - 1, 0x5A), dir.file("Padding").c_str(), 0, nullptr, 0);
  // The area lies outside the checksums, so a changed byte in its padding has nothing to
  // contradict it.
  EXPECT_EQ(r.ok, 1) << r.message;
  // A stream with no system id restores with the null id.
  Bytes noId(good.begin(), good.begin() + 48);
  noId.insert(noId.end(), {0, 0, 0, 0});
  noId.insert(noId.end(), good.begin() + 64, good.end());
  // The header checksum covered the id: the stored stream sum no longer holds.
  r = restore(deflateAll(noId), nullptr, 0, nullptr, 0);
  // The checksum is the only complaint, which shows that the shorter header was understood and the
  // records after it were read to the end.
  EXPECT_EQ(r.message, "File check sum NOT OK");
}

TEST(Backup, StopFlagAndFailingCallbackEndWithZero) {
  qvtest::TempDir dir;
  Database db(dir.file("Sales"));
  db.add(pattern(400000, 1));
  volatile int32_t stop = 0;
  Sink sink;
  // sinkWrite raises the flag after its first piece, so the stop comes in the middle of a running
  // backup and not before it. Level 0 does not compress, so nearly all of the 400000 bytes are
  // still to be written then.
  sink.stop = &stop;
  IOBackupStream* stream = IOBackupBegin(db.system, &sink, sinkWrite, 0, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(IOBackupRun(stream, &stop), 0);
  // The stream must be ended after a failed run too, and ending it repeats the failure by
  // returning 0.
  EXPECT_EQ(IOBackupEnd(stream), 0);

  Sink refusing;
  // A sink that takes 0 bytes is a failure, not a request to try again; otherwise the run would
  // never end.
  refusing.refuse = true;
  stream = IOBackupBegin(db.system, &refusing, sinkWrite, 0, nullptr, nullptr, nullptr, 1, nullptr);
  EXPECT_EQ(IOBackupRun(stream, nullptr), 0);
  EXPECT_EQ(IOBackupEnd(stream), 0);
  // The database goes on: a later backup is whole.
  Restored r = restore(backup(db.system), nullptr, 0);
  EXPECT_EQ(r.ok, 1) << r.message;
}

// --- Into an open database --------------------------------------------------------------

int restoreInto(IOSystem* system, const Bytes& stream, std::string* message) {
  Source source{&stream};
  char* m = nullptr;
  const int ok = IORestoreIntoSystem(system, nullptr, &source, sourceRead, &m);
  *message = take(m);
  return ok;
}

TEST(Backup, RestoreIntoAnOpenDatabaseAppliesAllOrNothing) {
  qvtest::TempDir dir;
  Database source(dir.file("Sales"));
  for (int i = 0; i < 3; ++i) source.add(pattern(size_t(i) * 30000 + 700, i));
  const Bytes good = inflateAll(backup(source.system));
  // The third file's data damaged: found only after two files were read.
  const size_t area = 108 + load_be32(&good[104]);
  // Steps over the first two records, each 103 header bytes, its blocks and 4 checksum bytes,
  // which makes the 107. File 0 has 700 bytes in 2 blocks, so its record takes 107 + 1024 = 1131
  // bytes.
  size_t at = area + 4 + load_be32(&good[area]);
  for (int i = 0; i < 2; ++i) at += 107 + ioLoadBackupFileHeader(&good[at]).blockCount * 512;
  Bytes damaged = good;
  damaged[at + 103 + 5] ^= 0x40;

  Database target(dir.file("Target"));
  std::string message;
  EXPECT_EQ(restoreInto(target.system, deflateAll(damaged), &message), 0);
  EXPECT_EQ(message, "Check sum error in file 2");
  // Files 0 and 1 were read whole and had correct checksums before the damage in file 2 was met,
  // so their absence shows that nothing is applied before the whole stream has been checked.
  for (int32_t n = 0; n < 3; ++n) EXPECT_EQ(IOOpenFile(target.system, n), nullptr) << "nothing applied: " << n;
  // Ends 40 bytes into the 103-byte header of the third record, again after two good files.
  const Bytes cut(good.begin(), good.begin() + long(at + 40));
  EXPECT_EQ(restoreInto(target.system, deflateAll(cut), &message), 0);
  EXPECT_EQ(message, "Could not read file header - the backup file is truncated");

  EXPECT_EQ(restoreInto(target.system, deflateAll(good), &message), 1) << message;
  // The contents expected are those of the source; the map in target knows nothing of files that
  // came in by a restore.
  expectSameFiles(target.system, source.files);
  EXPECT_EQ(std::memcmp(target.system->descr + IOSDIdWord0, source.system->descr + IOSDIdWord0, 4), 0);

  // Now it holds user files: a second restore is refused and changes nothing.
  target.change(0, 0, pattern(10, 9));
  EXPECT_EQ(restoreInto(target.system, deflateAll(good), &message), 0);
  EXPECT_EQ(message, "Database may not contain user tables");
  EXPECT_EQ(readAll(target.system, 0)[0], pattern(10, 9)[0]);
}

// The restore's jump to the backup's version writes the description copies
// in turn, whether the jump is odd or even: a copy is never written while
// it is the one in force, so a cut between its sectors leaves the other.
TEST(Backup, TheVersionJumpNeverWritesTheCopyInForce) {
  for (int extra : {0, 1}) {
    SCOPED_TRACE("extra commits " + std::to_string(extra));
    qvtest::TempDir dir;
    Database source(dir.file("Sales"));
    // Each add commits once, so six files or seven move the backup's commit version by one and the
    // jump has both parities over the two rounds.
    for (int i = 0; i < 6 + extra; ++i) source.add(pattern(700, i));
    const Bytes stream = backup(source.system);
    char* m = nullptr;
    // Made with the test driver, which records each write as an event; the positions of the
    // description writes are read from it. The driver belongs to the target, so it is used only
    // before the release.
    IOSystem* target = ioCreateSystemWithDriver(dir.file("Target").c_str(), IOServerUserMagic, nullptr,
                                                iotest::IOTestDriverCreate, &m);
    ASSERT_NE(target, nullptr) << take(m);
    iotest::IOTestDriver& driver = iotest::testDriverOf(target->driver);
    std::string message;
    EXPECT_EQ(restoreInto(target, stream, &message), 1) << message;
    EXPECT_EQ(IOCommitVersion(target), IOCommitVersion(source.system));
    std::vector<uint64_t> copies;
    for (const iotest::Event& event : driver.events())
      if (event.kind == iotest::EventKind::Description) copies.push_back(event.position);
    // Three writes give at least two neighbouring pairs; with fewer, the loop below could pass
    // while proving little.
    ASSERT_GE(copies.size(), 3u);
    // Two writes in a row at the same position would mean that the copy written last, the one in
    // force, was overwritten.
    for (size_t i = 1; i < copies.size(); ++i)
      EXPECT_NE(copies[i], copies[i - 1]) << "description write " << i << " went to the copy in force";
    IOReleaseSystem(target);
  }
}

// --- Devices named in a backup ---------------------------------------------------------------------

TEST(Backup, DevicesAreMadeOnlyBelowTheNewDatabaseOrWhereMapped) {
  qvtest::TempDir dir;
  qvtest::TempDir elsewhere;
  const std::string outside = dir.file("Extra");  // an absolute path in the backup
  Database db(dir.file("Sales"));
  char* m = nullptr;
  IODevice* device = iodDeviceAdd(db.system->driver, "EXTRA", db.path.c_str(), outside.c_str(), true, 4000, &m);
  ASSERT_NE(device, nullptr) << take(m);
  {
    // iodDeviceAdd is given only the driver, so the test itself marks the system's descriptor area
    // as changed, under the system mutex that protects these flags.
    KSMutexGuard guard(db.system->mutex);
    db.system->descriptorAreaDirty = db.system->changed = true;
  }
  // The chain is device EXTRA, partition 5 on it, zone 3 over that partition. The file created in
  // zone 3 then has its data on the second device, so a restore cannot succeed without making that
  // device too.
  ASSERT_NE(IOCreatePartition(db.system, device, 5, "P5", 0, 4000, &m), IODNoPartition) << take(m);
  iodReleaseDevice(device);
  IODiskZone* zone = IOCreateDiskZone(db.system, "FAST", 3, &m);
  ASSERT_NE(zone, nullptr) << take(m);
  ASSERT_TRUE(IODiskZoneAddPartition(zone, 5, &m)) << take(m);
  IOTransaction* t = IONewTransaction(db.system);
  IOFile* file = IOCreateFile(t, 1, 3);
  ASSERT_NE(file, nullptr);
  const Bytes bytes = pattern(20000, 4);
  ASSERT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
  IOCommitTransaction(t, 1);
  // Entered by hand, because Database::add creates its files in zone 0 only.
  db.files[IOFileNumber(file)] = bytes;
  IOCloseFile(file);
  const Bytes stream = backup(db.system);
  // The state of the original device file before any restore. Size and modification time must be
  // the same afterwards, since the backup names this file by its absolute path.
  struct stat before{};
  ASSERT_EQ(stat(outside.c_str(), &before), 0);

  // Beside the new database, never at the absolute path the backup names.
  Restored r = restore(stream, elsewhere.file("Copy").c_str());
  ASSERT_EQ(r.ok, 1) << r.message;
  expectSameFiles(r.system, db.files);
  IOReleaseSystem(r.system);
  struct stat made{};
  // Only the last part of the backup's path is used, placed in the new database's directory.
  EXPECT_EQ(stat(elsewhere.file("Extra").c_str(), &made), 0);
  struct stat after{};
  ASSERT_EQ(stat(outside.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtime, before.st_mtime);

  // An existing file there with data is refused, not truncated.
  qvtest::TempDir third;
  {
    FILE* f = std::fopen(third.file("Extra").c_str(), "w");
    std::fputs("keep me", f);
    std::fclose(f);
  }
  r = restore(stream, third.file("Copy").c_str(), 0, nullptr, 0);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.message, "Device path exists and is not empty: " + third.file("Extra"));
  struct stat kept{};
  ASSERT_EQ(stat(third.file("Extra").c_str(), &kept), 0);
  // The seven characters of "keep me" are still there, so the refusal came before the file was
  // opened for writing or cut to length.
  EXPECT_EQ(kept.st_size, 7);

  // The operator's mapping puts it anywhere.
  const std::string mapped = third.file("Mapped");
  // The list ends with a pair of null pointers. It holds bare pointers, so the string with the
  // path has to live until the restore returns.
  const IORestoreDeviceMapping mapping[] = {{"EXTRA", mapped.c_str()}, {nullptr, nullptr}};
  // The directory still contains the Extra file that caused the refusal above, so success here
  // shows that the mapped path is used in place of the default one.
  r = restore(stream, third.file("Copy2").c_str(), 0, nullptr, 1, mapping);
  ASSERT_EQ(r.ok, 1) << r.message;
  expectSameFiles(r.system, db.files);
  IOReleaseSystem(r.system);
  EXPECT_EQ(stat(mapped.c_str(), &made), 0);
}


// --- Consistency under load ------------------------------------------------------------------

// Writers rewrite whole files (every old block freed) while the backup
// runs; the sink holds the run until they committed many more versions, so
// freed blocks of the copied version would be reused if nothing held them.
// Scaled to stay fast: 200 files and 8 writers.
struct LoadedSink : Sink {
  std::atomic<uint64_t>* commits;
  // Number of commits to wait for before the first piece is taken; 0 means no waiting. The test
  // sets it after IOBackupBegin and before the run.
  uint64_t until;
};
// Takes each piece whole, unlike sinkWrite, and ignores the stop and refuse fields of its base.
int64_t loadedWrite(void* user, const void* bytes, int64_t length) {
  auto* sink = static_cast<LoadedSink*>(user);
  // Holds the backup at its first piece only: the goal is cleared afterwards, so later pieces pass
  // at once. A wait that runs out is reported as a failure and the backup still goes on.
  if (sink->until) {
    EXPECT_TRUE(qvtest::WaitUntil([&] { return sink->commits->load() >= sink->until; }));
    sink->until = 0;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  sink->bytes.insert(sink->bytes.end(), p, p + length);
  return length;
}

Bytes roundContent(int32_t number, uint32_t round) {
  // The size depends on the number alone, from 600 bytes up to 6 * 9000 + 600 = 54600, so each
  // rewrite covers the whole file and leaves no tail of an older round. The first four bytes hold
  // the round, from which the reader can rebuild the full content.
  Bytes bytes = pattern(size_t(number % 7) * 9000 + 600, uint32_t(number) * 100003u + round);
  store_be32(bytes.data(), round);
  return bytes;
}

TEST(Backup, ConsistentWhileWritersCommit) {
  constexpr int Files = 200, Writers = 8;
  qvtest::TempDir dir;
  const std::string key = keyText(kscKindDES);
  Database db(dir.file("Sales"), key);
  // The loop counter equals the file number in a new database, and the writers open the files by
  // it. The trees are made afterwards and their numbers are kept in a list.
  for (int32_t n = 0; n < Files; ++n) db.add(roundContent(n, 0), n == 17);
  // One B-tree per writer, 100-byte values (a size that does not divide
  // 65536); round r adds the value of key r.
  std::vector<int32_t> trees;
  for (int w = 0; w < Writers; ++w) {
    IOTransaction* t = IONewTransaction(db.system);
    IOFile* tree = IOCreateBTreeFile(t, 4, 100, nullptr, compareKeys, 0);
    for (uint32_t k = 0; k < 700; ++k) {
      const Bytes value = treeValue(k, 100);
      // The same pointer serves as key and value, because compareKeys looks only at the first four
      // bytes, where treeValue puts the key.
      EXPECT_TRUE(IOBTInsert(tree, nullptr, value.data(), value.data()));
    }
    IOCommitTransaction(t, 1);
    trees.push_back(IOFileNumber(tree));
    IOCloseFile(tree);
  }
  std::vector<std::atomic<uint32_t>> started(Files), committed(Files), treeStarted(Writers), treeCommitted(Writers);
  std::atomic<uint64_t> commits{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < Writers; ++w)
    writers.emplace_back([&, w] {
      for (uint32_t round = 1; !stop; ++round) {
        {
          // The round is noted as started before the transaction and as committed after it.
          // Whatever a backup sees at any moment then lies between the two.
          treeStarted[size_t(w)] = round;
          IOTransaction* t = IONewTransaction(db.system);
          IOFile* tree = IOOpenFileWithCallbacks(db.system, trees[size_t(w)], nullptr, compareKeys);
          EXPECT_EQ(IOConnect(t, tree), 1);
          // Keys 0 to 699 are already present, so round 1 adds 700, round 2 adds 701, and the
          // number of values tells how many rounds a copy contains.
          const Bytes value = treeValue(699 + round, 100);
          EXPECT_TRUE(IOBTInsert(tree, nullptr, value.data(), value.data()));
          IOCommitTransaction(t, 1);
          IOCloseFile(tree);
          treeCommitted[size_t(w)] = round;
        }
        // Writer w takes the files w, w + 8, w + 16 and so on. A file has one writer only, so its
        // rounds rise by commit order and no two transactions compete for it.
        for (int32_t n = w; n < Files && !stop; n += Writers) {
          const Bytes bytes = roundContent(n, round);
          started[size_t(n)] = round;
          IOTransaction* t = IONewTransaction(db.system);
          IOFile* file = IOOpenFile(db.system, n);
          EXPECT_EQ(IOConnect(t, file), 1);
          EXPECT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
          IOCommitTransaction(t, 1);
          IOCloseFile(file);
          committed[size_t(n)] = round;
          // Counts commits of plain files only; those of the trees are left out.
          ++commits;
        }
      }
    });
  // The backup begins only once the writers are well under way, so its version falls between
  // running transactions.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return commits.load() >= 40; }));

  std::vector<uint32_t> low(Files), high(Files), treeLow(Writers), treeHigh(Writers);
  // The lower bounds are read before IOBackupBegin and the upper bounds after it. The version is
  // fixed in between, so each file must show a round from low to high; reading either set on the
  // other side would make the bounds wrong.
  for (int w = 0; w < Writers; ++w) treeLow[size_t(w)] = treeCommitted[size_t(w)];
  for (int n = 0; n < Files; ++n) low[size_t(n)] = committed[size_t(n)];
  LoadedSink sink;
  sink.commits = &commits;
  IOBackupStream* stream = IOBackupBegin(db.system, &sink, loadedWrite, 0, nullptr, nullptr, nullptr, 1, nullptr);
  for (int n = 0; n < Files; ++n) high[size_t(n)] = started[size_t(n)];
  for (int w = 0; w < Writers; ++w) treeHigh[size_t(w)] = treeStarted[size_t(w)];
  // With 300 further commits over 200 files, a file is rewritten one and a half times on average
  // while the backup still has to copy the older version.
  sink.until = commits + 300;
  EXPECT_EQ(IOBackupRun(stream, nullptr), 1);
  EXPECT_EQ(IOBackupEnd(stream), 1);
  // The writers keep running until the backup has ended, and they are joined before the restore,
  // as they use the test's local variables by reference.
  stop = true;
  for (std::thread& writer : writers) writer.join();

  Restored r = restore(sink.bytes, dir.file("Copy").c_str(), 0, key.c_str());
  ASSERT_EQ(r.ok, 1) << r.message;
  for (int32_t n = 0; n < Files; ++n) {
    const Bytes bytes = readAll(r.system, n);
    // Also stops the test when a file is missing, as readAll then gives a single byte and the
    // round could not be read.
    ASSERT_GE(bytes.size(), 4u);
    const uint32_t round = load_be32(bytes.data());
    EXPECT_GE(round, low[size_t(n)]) << n;
    EXPECT_LE(round, high[size_t(n)]) << n;
    // The round in the first bytes fixes all the others, so blocks mixed from two versions would
    // differ from the rebuilt content.
    EXPECT_EQ(bytes, roundContent(n, round)) << "file " << n << " is one whole version";
  }
  for (int w = 0; w < Writers; ++w) {
    const Bytes values = treeValues(r.system, trees[size_t(w)]);
    ASSERT_EQ(values.size() % 100, 0u);
    // A tree of 703 values has seen 3 rounds. With fewer than 700 values the unsigned subtraction
    // wraps to a huge number, which the upper bound below rejects.
    const uint32_t rounds = uint32_t(values.size() / 100) - 700;
    EXPECT_GE(rounds, treeLow[size_t(w)]) << w;
    EXPECT_LE(rounds, treeHigh[size_t(w)]) << w;
    Bytes expected;
    for (uint32_t k = 0; k < 700 + rounds; ++k) {
      const Bytes v = treeValue(k, 100);
      expected.insert(expected.end(), v.begin(), v.end());
    }
    EXPECT_EQ(values, expected) << "tree " << w << " is one whole version";
  }
  IOReleaseSystem(r.system);
}

// --- B-tree files ---------------------------------------------------------------------------------

int32_t addTree(IOSystem* system, uint32_t valueSize, uint32_t count, bool ownCipher) {
  IOTransaction* t = IONewTransaction(system);
  IOFile* file = IOCreateBTreeFile(t, 4, valueSize, nullptr, compareKeys, 0);
  EXPECT_NE(file, nullptr);
  if (ownCipher) Database::giveOwnCipher(file);
  for (uint32_t i = 0; i < count; ++i) {
    const Bytes value = treeValue(count - 1 - i, valueSize);  // inserted backwards, read in key order
    EXPECT_TRUE(IOBTInsert(file, nullptr, value.data(), value.data()));
  }
  IOCommitTransaction(t, 1);
  const int32_t number = IOFileNumber(file);
  IOCloseFile(file);
  return number;
}

// Value sizes that do not divide 65536 put a value across two chunks; the
// restore must decipher exactly the writer's chunks and carry the cut value.
TEST(Backup, BTreeValuesInEnciphered64KiBChunks) {
  qvtest::TempDir dir;
  const std::string key = keyText(kscKindDES);
  Database db(dir.file("Sales"), key);
  // At 100 bytes a value, 65536 falls 36 bytes into value 655; at 7 bytes it falls 2 bytes into a
  // value; 16 divides it evenly and cuts none. The last tree is empty and must come back as such.
  const struct {
    uint32_t valueSize, count;
    bool ownCipher;
  } trees[] = {{100, 1000, false}, {7, 30000, true}, {16, 5000, false}, {100, 0, false}};
  std::vector<int32_t> numbers;
  std::vector<Bytes> contents;
  for (const auto& t : trees) {
    numbers.push_back(addTree(db.system, t.valueSize, t.count, t.ownCipher));
    Bytes all;
    for (uint32_t i = 0; i < t.count; ++i) {
      const Bytes v = treeValue(i, t.valueSize);
      all.insert(all.end(), v.begin(), v.end());
    }
    contents.push_back(all);
    // Checks the tree before the backup, so that a difference after the restore can only come from
    // the backup or the restore.
    ASSERT_EQ(treeValues(db.system, numbers.back()), all);
  }
  const int32_t plain = db.add(pattern(3000, 1));
  const Bytes stream = backup(db.system);

  // The first tree's record: 100000 bytes in chunks of 65536 and 34464.
  const Bytes b = inflateAll(stream);
  size_t at = 108 + load_be32(&b[104]);
  at += 4 + load_be32(&b[at]);
  const IOBackupFileHeader h = ioLoadBackupFileHeader(&b[at]);
  EXPECT_EQ(h.organisation, 1);
  EXPECT_EQ(h.byteSize, 100000u);
  EXPECT_EQ(h.valueSize, 100u);
  KSCipher* cipher = kscCipherFromText(key.c_str());
  Bytes first(&b[at + 103], &b[at + 103] + 65536), second(&b[at + 103 + 65536], &b[at + 103] + 100000);
  // Chunks are numbered from 1 and each is deciphered by itself with the file's number. Taking the
  // 100000 bytes as one run would not match the writer's second chunk.
  kscDecipher(cipher, uint32_t(h.number), 1, first.data(), first.data(), first.size());
  kscDecipher(cipher, uint32_t(h.number), 2, second.data(), second.data(), second.size());
  kscReleaseCipher(cipher);
  first.insert(first.end(), second.begin(), second.end());
  // Counts the equal bytes instead of comparing whole buffers, so a failure names the first wrong
  // offset: 65536 would point at the second chunk.
  size_t differ = 0;
  while (differ < first.size() && differ < contents[0].size() && first[differ] == contents[0][differ]) ++differ;
  EXPECT_EQ(differ, 100000u) << "chunks 1 and 2 under the database cipher";

  Restored r = restore(stream, dir.file("Copy").c_str(), 0, key.c_str());
  ASSERT_EQ(r.ok, 1) << r.message;
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(treeValues(r.system, numbers[i]), contents[i]) << i;
  EXPECT_EQ(readAll(r.system, plain), db.files[plain]);
  // The second tree had a cipher of its own; the restore must keep it and not fall back to the
  // database cipher.
  IOFile* own = IOOpenFile(r.system, numbers[1]);
  EXPECT_EQ(own->cipherKind, kscKindXOR);
  IOCloseFile(own);
  IOReleaseSystem(r.system);
}


// --- Random damage ---------------------------------------------------------------
// Each seed damages the inflated stream of one small enciphered database
// (plain files, one under a cipher of its own, B-trees of two value sizes)
// in one of a table of ways; every other seed makes the checksums hold
// again, so the damage reaches what they guard. A child restores it into a
// new file (then reads every file) and lists it: refused with a message or
// restored, it must end on its own. QV_BACKUP_SEEDS=N runs N seeds from
// QV_BACKUP_FIRST (default 0); the default run is short.

uint64_t environmentNumber(const char* name, uint64_t otherwise) {
  // An unset or empty variable gives the default. Text that does not start with a number is read
  // as 0, which for the seed count means no seeds at all.
  const char* value = getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

struct DamageSample {
  std::string key;
  Bytes inflated;
  // Offsets into the inflated stream. The area's length word comes directly after the header and
  // name, so header, a length, and area, a position, have the same value.
  size_t header = 0, area = 0, firstFile = 0;
  std::vector<size_t> records;  // each record's fixed bytes; its checksum after its data
};

// A B-tree record carries exactly its bytes, a plain file whole blocks: 700 values of 100 bytes
// take 70000, while a plain file of 3000 bytes takes 6 blocks, or 3072.
size_t recordData(const Bytes& b, size_t at) {
  const IOBackupFileHeader h = ioLoadBackupFileHeader(&b[at]);
  return h.organisation == IOFileBTree ? size_t(h.byteSize) : size_t(h.blockCount) * IOBlockSize;
}

// The checksums of the sample's records and of the stream, over the
// sample's own framing, made to hold for the damaged bytes.
void resum(const DamageSample& s, Bytes* b) {
  // The order matters: the stream checksum covers the record checksums, so those are written
  // first. The area between header and first record is left out, as the writer does. The damaged
  // bytes must be as long as the sample's.
  uint32_t stream = ioBackupChecksum(0, b->data(), s.header);
  for (size_t at : s.records) {
    // The length comes from the undamaged sample, since the damaged header may claim a size that
    // reaches far outside the buffer.
    const size_t end = at + IOBackupFileHeaderSize + recordData(s.inflated, at);
    uint8_t sum[4];
    store_be32(sum, ioBackupChecksum(0, &(*b)[at], end - at));
    std::copy(sum, sum + 4, b->begin() + long(end));
  }
  stream = ioBackupChecksum(stream, &(*b)[s.firstFile], b->size() - 4 - s.firstFile);
  store_be32(&(*b)[b->size() - 4], stream);
}

const DamageSample& damageSample(const std::string& folder) {
  // Built on the first call and kept until the process ends; a folder given in later calls has no
  // effect. The database itself is closed again when the lambda returns, only its inflated backup
  // remains.
  static DamageSample* made = [&] {
    auto* s = new DamageSample;
    s->key = keyText(kscKindDES);
    Database db(folder + "/Sample", s->key);
    db.add(pattern(3000, 1));
    db.add(pattern(1, 2), true);
    addTree(db.system, 100, 700, false);
    addTree(db.system, 7, 200, true);
    db.add(pattern(700, 3));
    s->inflated = inflateAll(backup(db.system));
    const Bytes& b = s->inflated;
    s->header = 108 + load_be32(&b[104]);
    s->area = s->header;
    s->firstFile = s->area + 4 + load_be32(&b[s->area]);
    // Walks from record to record and stops when just the four bytes of the stream checksum are
    // left.
    for (size_t at = s->firstFile; at + 4 < b.size(); at += IOBackupFileHeaderSize + recordData(b, at) + 4)
      s->records.push_back(at);
    return s;
  }();
  return *made;
}

// Count is the number of kinds, used to take the seed modulo it, and is itself never drawn.
enum class BackupDamage { HeaderWord, AreaBytes, RecordField, DataBytes, Cut, Count };

Bytes damagedStream(const DamageSample& s, uint64_t seed, BackupDamage* kind) {
  // The generator depends on the seed alone, so a failing seed repeats its damage exactly. The
  // kind changes every two seeds: 0 and 1 damage the header, 8 and 9 cut, 10 starts over. The
  // default 20 seeds meet each kind four times.
  std::mt19937_64 random(seed);
  Bytes b = s.inflated;
  *kind = BackupDamage(seed / 2 % uint64_t(BackupDamage::Count));
  // Half of the draws take a value at an edge, such as 0x200 and its neighbours or the largest
  // signed number, which pure chance would hardly hit; the rest are random.
  auto odd = [&]() -> uint32_t {
    static const uint32_t kValues[] = {0, 1, 2, 7, 0x1FF, 0x200, 0x201, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    return random() % 2 ? kValues[random() % std::size(kValues)] : uint32_t(random());
  };
  auto word = [&](size_t at) {
    uint8_t w[4];
    store_be32(w, odd());
    for (size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = w[i];
  };
  const size_t record = s.records[random() % s.records.size()];
  switch (*kind) {
    case BackupDamage::HeaderWord: word(4 * (random() % (s.header / 4))); break;
    case BackupDamage::AreaBytes:
      // Changes one to four bytes behind the area's length word, so the framing stays intact and
      // the damage reaches the descriptions themselves.
      for (uint64_t n = 1 + random() % 4; n > 0; --n) b[s.area + 4 + random() % (s.firstFile - s.area - 4)] = uint8_t(random());
      break;
    case BackupDamage::RecordField: {
      static const size_t kFields[] = {0, 2, 6, 10, 14, 18, 22, 26, 30, 32, 40, 44, 48, 50, 54, 58, 62, 66, 70};
      const size_t field = kFields[random() % std::size(kFields)];
      // A field of one byte: half the time it gets a small number from 0 to 7, otherwise any byte.
      if (field == 70) {
        b[record + 70] = uint8_t(random() % 2 ? random() % 8 : random());
      } else if (field == 0 || field == 30 || field == 48) {
        // These fields are two bytes wide, so only the low 16 bits are stored; a full word would
        // spill into the field behind. 0x10000 thus becomes 0.
        const uint32_t v = odd();
        b[record + field] = uint8_t(v >> 8);
        b[record + field + 1] = uint8_t(v);
      } else {
        word(record + field);
      }
      break;
    }
    case BackupDamage::DataBytes:
      for (uint64_t n = 1 + random() % 8; n > 0; --n) {
        // An empty record has no data to damage, and the modulo below would divide by zero.
        const size_t data = recordData(s.inflated, record);
        if (data) b[record + IOBackupFileHeaderSize + random() % data] = uint8_t(random());
      }
      break;
    case BackupDamage::Cut:
    // The new length is always smaller than the old one and may be 0.
    case BackupDamage::Count: b.resize(random() % b.size()); break;
  }
  // Odd seeds get matching checksums. A cut stream is shorter than the sample, so it keeps its
  // damage as it is; resum relies on the sample's offsets.
  if (seed % 2 && b.size() == s.inflated.size()) resum(s, &b);
  return b;
}

// Runs in the child. What it prints to stdout reaches the parent, which looks there for the word
// "restored".
void restoreAndRead(const Bytes& stream, const std::string& path, const char* key) {
  Restored r = restore(stream, path.c_str(), 0, key, 1);
  printf("%s: %s\n", r.ok == 1 ? "restored" : "refused", r.message.c_str());
  if (r.system) {
    // Goes two numbers past the count, so opening files that do not exist is tried as well.
    for (int32_t number = 0; number < int32_t(IOFileCount(r.system)) + 2; ++number) {
      IOFile* file = IOOpenFile(r.system, number);
      if (!file) continue;
      bool tree;
      {
        KSMutexGuard guard(file->mutex);
        tree = file->organisation == IOFileBTree;
      }
      IOCloseFile(file);
      // Reading everything drives damaged contents through the normal read paths. The volatile
      // variable keeps the result in use, so the reading cannot be dropped.
      volatile size_t sink = (tree ? treeValues(r.system, number) : readAll(r.system, number)).size();
      (void)sink;
    }
    IOReleaseSystem(r.system);
  }
  r = restore(stream, nullptr, IORestoreListing, key, 0);
  printf("listed: %d %s\n", r.ok, r.message.c_str());
}

TEST(BackupDamageFuzz, EveryDamageIsRefusedOrRestoredNeverFatal) {
  qvtest::TempDir dir;
  const DamageSample& s = damageSample(dir.path());
  ASSERT_GE(s.records.size(), 5u);
  {
    // Recomputing the sums of the undamaged sample must change nothing. Otherwise the odd seeds
    // would all be refused for their checksums, and the checks behind those would never be
    // reached.
    Bytes again = s.inflated;
    resum(s, &again);
    ASSERT_EQ(again, s.inflated) << "the checksums are made as the writer makes them";
  }
  const uint64_t first = environmentNumber("QV_BACKUP_FIRST", 0), count = environmentNumber("QV_BACKUP_SEEDS", 20);
  const bool verbose = environmentNumber("QV_BACKUP_VERBOSE", 0) != 0;
  uint32_t restored = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    BackupDamage kind{};
    const Bytes stream = deflateAll(damagedStream(s, seed, &kind));
    const std::string path = dir.file("R" + std::to_string(seed));
    const qvtest::ChildResult r = qvtest::RunInChild([&] {
      // A restore that hangs is ended by the signal after 30 seconds, so the child does not exit
      // with 0 and the seed is reported.
      alarm(30);
      restoreAndRead(stream, path, s.key.c_str());
    });
    restored += r.out.find("restored") != std::string::npos;
    if (verbose) fprintf(stderr, "seed %" PRIu64 " (%d): %s", seed, int(kind), r.out.c_str());
    const std::string said = r.err.size() > 4000 ? r.err.substr(r.err.size() - 4000) : r.err;
    // Either outcome is accepted, refused or restored; what counts is that the child ends by
    // itself with status 0.
    EXPECT_TRUE(r.exitedWith(0)) << "seed " << seed << " (damage " << int(kind) << "): status " << r.status << "\n"
                                 << r.out << said;
    // Removes what the seed left under its path and the two suffixed names, so a long run does not
    // fill the disk. Unlinking a name that does not exist simply fails.
    for (const char* made : {"", "-1", "-2"}) unlink((path + made).c_str());
  }
  (void)restored;
}

}  // namespace
