/*
 * Converts file descriptors to and from their stored form, picks the current one of the two system
 * descriptions at the start of a database file, and builds the first blocks of a new database in
 * memory. The query functions go through ioReadSystemDescr, so they see the same copy as a caller
 * that loads the description. ioNewSystemImage writes both copies alike, with an empty free list
 * that ioPutFreeList later fills. Numbers are stored big-endian at fixed offsets. Nothing here
 * writes to the file.
 */
#include "IOSystemDescr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "IODescrBuffer.h"
#include "IODriver.h"
#include "IOPartition.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"

namespace {

constexpr uint32_t kBlock = IOBlockSize;

// Empty slots must hold the nil index, because ioPutFreeList stops the process on a slot that
// holds anything else.
void fillNil(uint8_t* at, uint32_t slots) {
  for (uint32_t i = 0; i < slots; ++i) ioStoreIndex(at + 8 * i, IONilIndex);
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped and retries
// after a signal. End of file before length bytes counts as failure.
bool readFully(int file, uint8_t* into, size_t length, off_t position) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(file, into + done, length - done, position + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool validCopy(const uint8_t* copy) {
  return load_be32(copy + IOSDMagic) == IOSystemMagic && load_be32(copy + IOSDVersion) == IOSystemVersion;
}

}  // namespace

// Offsets and widths must match ioLoadFileDescr field for field. Clearing the record first leaves
// bytes that no field covers at zero.
void ioStoreFileDescr(uint8_t* at, const IOFileDescr& d) {
  std::memset(at, 0, IOFileDescrSize);
  // Two values share this byte: state 1 with cipherKind 2 gives 0x21. Each has four bits, so a
  // larger value would lose its upper bits.
  at[0] = static_cast<uint8_t>((d.state & 0x0F) | (d.cipherKind << 4));
  at[1] = d.organisation;
  store_be16(at + 2, d.depth);
  store_be16(at + 4, d.links);
  store_be16(at + 6, d.pageBlocks);
  store_be32(at + 8, d.type);
  // The links are signed: -1, meaning no neighbour, is stored as 0xFFFFFFFF and the cast on
  // loading brings it back.
  store_be32(at + 12, static_cast<uint32_t>(d.next));
  store_be32(at + 16, static_cast<uint32_t>(d.previous));
  store_be32(at + 20, static_cast<uint32_t>(d.number));
  store_be64(at + 24, d.transactionStamp);
  store_be64(at + 32, d.commitCount);
  store_be64(at + 40, d.creationVersion);
  store_be64(at + 48, d.size);
  ioStoreIndex(at + 56, d.root);
  store_be16(at + 64, d.diskZone);
  at[66] = d.cachePercent;
  at[67] = d.treeParameter;
  store_be32(at + 68, d.valueSize);
  store_be64(at + 72, d.valueCount);
  store_be32(at + 80, d.cacheMinimum);
  store_be32(at + 84, d.cacheMaximum);
  std::memcpy(at + 88, d.fileKey, sizeof d.fileKey);
}

IOFileDescr ioLoadFileDescr(const uint8_t* at) {
  IOFileDescr d{};
  d.state = at[0] & 0x0F;
  d.cipherKind = at[0] >> 4;
  d.organisation = at[1];
  d.depth = load_be16(at + 2);
  d.links = load_be16(at + 4);
  d.pageBlocks = load_be16(at + 6);
  d.type = load_be32(at + 8);
  d.next = static_cast<int32_t>(load_be32(at + 12));
  d.previous = static_cast<int32_t>(load_be32(at + 16));
  d.number = static_cast<int32_t>(load_be32(at + 20));
  d.transactionStamp = load_be64(at + 24);
  d.commitCount = load_be64(at + 32);
  d.creationVersion = load_be64(at + 40);
  d.size = load_be64(at + 48);
  d.root = ioLoadIndex(at + 56);
  d.diskZone = load_be16(at + 64);
  d.cachePercent = at[66];
  d.treeParameter = at[67];
  d.valueSize = load_be32(at + 68);
  d.valueCount = load_be64(at + 72);
  d.cacheMinimum = load_be32(at + 80);
  d.cacheMaximum = load_be32(at + 84);
  std::memcpy(d.fileKey, at + 88, sizeof d.fileKey);
  return d;
}

// Size and depth stay zero, so a nil root is valid here: the check at the open wants a root only
// once blocks are mapped.
IOFileDescr ioNewDescriptorFileDescr() {
  IOFileDescr d{};
  d.state = IOFileInUse;
  d.organisation = IOFilePlain;
  d.links = 1;
  d.pageBlocks = 1;
  d.next = d.previous = d.number = -1;
  d.commitCount = 1;
  d.root = IONilIndex;
  return d;
}

// The top counts the slots still empty. With top 5 the root goes into slot 4 and the top becomes
// 4; at 0 the page is full and the call ends in a bug check.
void ioPutFreeList(uint8_t* descr, IOBlockIndex root) {
  uint32_t top = load_be32(descr + IOSDFreeListTop);
  if (top == 0) ksBugCheck("ioPutFreeList: freelist underrun");
  uint8_t* slot = descr + IOSDFreeListPage + 8 * (top - 1);
  if (ioLoadIndex(slot) != IONilIndex) ksBugCheck("ioPutFreeList: overwrite nonnil");
  ioStoreIndex(slot, root);
  store_be32(descr + IOSDFreeListTop, top - 1);
}

// Each copy is judged on its own: a database whose newest copy was torn by
// a crash still opens from the other one, which holds the commit before.
int ioReadSystemDescr(const char* path, uint8_t* buffer) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  struct stat info;
  uint8_t copies[2][IOSystemDescrSize];
  bool valid[2] = {false, false};
  // Anything but a regular file or block device is left unread, which ends in -1 like a failed
  // open.
  if (fstat(file, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
    for (int copy = 0; copy < 2; ++copy)
      valid[copy] = readFully(file, copies[copy], IOSystemDescrSize, copy * IOSystemDescrSize) &&
                    validCopy(copies[copy]);
  }
  close(file);
  int chosen = -1;
  // The higher commit version wins: 7 in copy 0 and 8 in copy 1 choose copy 1. Equal versions, as
  // in a new image, choose copy 0.
  if (valid[0] && valid[1])
    chosen = load_be64(copies[1] + IOSDCommitVersion) > load_be64(copies[0] + IOSDCommitVersion) ? 1 : 0;
  else if (valid[0] || valid[1])
    chosen = valid[0] ? 0 : 1;
  // The caller's buffer needs IOSystemDescrSize bytes and stays untouched when neither copy is
  // valid.
  if (chosen >= 0) std::memcpy(buffer, copies[chosen], IOSystemDescrSize);
  return chosen;
}

// A userMagic of 0 accepts a database with any user magic.
bool ioIsSystemFile(const char* path, uint32_t userMagic) {
  uint8_t descr[IOSystemDescrSize];
  if (ioReadSystemDescr(path, descr) < 0) return false;
  return userMagic == 0 || load_be32(descr + IOSDUserMagic) == userMagic;
}

// Zero is also the answer when no description can be read, so it does not prove that the file is a
// database.
uint32_t ioSystemFileKeyId(const char* path) {
  uint8_t descr[IOSystemDescrSize];
  if (ioReadSystemDescr(path, descr) < 0) return 0;
  return load_be32(descr + IOSDKeyId);
}

std::vector<uint8_t> ioNewSystemImage(const IONewSystem& system) {
  // The descriptor area: the device description, then the disk zones (zone
  // 0 "SYSTEM" over partition 0) and the end mark.
  IODescrBuffer area;
  iodBufferInit(&area, nullptr);
  iodWriteInitialDescription(&area, "SYSTEM", system.storedPath, system.capacity);
  iodPutU16(&area, 0);
  iodPutString(&area, "SYSTEM");
  iodPutU16(&area, 0);
  iodPutU16(&area, 0xFFFF);
  iodPutU16(&area, 0xFFFF);
  // The length must be a whole number of blocks, since n places what follows the area. With n = 1
  // the area is block 8, the zone counts block 9, the partition table block 10 and the first free
  // block 11.
  const uint32_t areaBytes = iodBufferStoredLength(&area);
  const uint64_t n = areaBytes / kBlock;
  const uint64_t zoneCounts = 8 + n, partitionTable = 9 + n, firstFree = 10 + n;

  std::vector<uint8_t> image(firstFree * kBlock, 0);
  uint8_t* d = image.data();
  store_be32(d + IOSDMagic, IOSystemMagic);
  store_be32(d + IOSDVersion, IOSystemVersion);
  store_be32(d + IOSDUserMagic, system.userMagic);
  std::memcpy(d + IOSDIdWord0, system.id.bytes, 4);
  store_be32(d + IOSDKeyId, system.keyId);
  store_be32(d + IOSDFreeListTop, IOFreeListSlots);
  // Read back as signed, this is -1, which the list check takes as an empty list.
  for (uint32_t list : {IOSDFreeFileHead, IOSDFreeFileTail, IOSDNewFileHead, IOSDNewFileTail})
    store_be32(d + list, 0xFFFFFFFF);
  ioStoreIndex(d + IOSDDescriptorArea, ioMakeExtent(8, static_cast<uint16_t>(n)));
  ioStoreIndex(d + IOSDZoneFileCounts, ioMakeExtent(zoneCounts, 1));
  ioStoreIndex(d + IOSDPartitionTable, ioMakeExtent(partitionTable, 1));
  std::memcpy(d + IOSDIdWord1, system.id.bytes + 4, 4);
  std::memcpy(d + IOSDIdWord2, system.id.bytes + 8, 4);
  ioStoreFileDescr(d + IOSDDescriptorFile, ioNewDescriptorFileDescr());
  store_be64(d + IOSDFirstFreeBlock, firstFree);
  fillNil(d + IOSDFreeListPage, IOFreeListSlots);
  fillNil(d + IOSDListRoots, IOListRootSlots);
  // The second copy is taken once the description is complete; a field set after this would be in
  // the first copy only.
  std::memcpy(d + IOSystemDescrSize, d, IOSystemDescrSize);

  std::memcpy(d + 8 * kBlock, area.bytes, areaBytes);
  iodBufferFree(&area);
  store_be32(d + zoneCounts * kBlock + ioZoneFileCountPosition(0), 1);
  IOPInitPartitionRecord(d + partitionTable * kBlock + ioPartitionRecordPosition(0), firstFree, system.capacity, 0,
                         0, IOPDefaultTreePageSize);
  return image;
}
