// The on-disk layout of a database: the two copies of the 2048-byte system
// description at the start of partition 0 (blocks 0-3 and 4-7), the tables
// it points to (descriptor area, disk-zone file counts, partition table),
// the 128-byte file descriptors of the descriptor file, the system free
// list, and the image of a newly created database file. Every number is
// big-endian; block addresses are stored IOBlockIndex values.
//
// A commit writes one copy: the write that raises the commit version from v
// to v + 1 goes to copy 1 when v + 1 is odd and to copy 0 when it is even,
// so the copy holding the previous version is never the one overwritten.
// A reader therefore takes the valid copy with the larger commit version: a
// copy torn by a crash, or otherwise damaged, leaves the other one standing.
//
// The functions here work on byte images and hold no state; ioReadSystemDescr
// and its two users open the file themselves and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "IOBlockIndex.h"
#include "KSUniqueId.h"

inline constexpr uint32_t IOSystemDescrSize = 2048;
inline constexpr uint32_t IOSystemMagic = 0x0BBE1BBE;
inline constexpr uint32_t IOSystemVersion = 0x00010001;
inline constexpr uint32_t IOServerUserMagic = 0x0BBE0BBE;
inline constexpr uint32_t IOFreeListSlots = 64;
inline constexpr uint32_t IOListRootSlots = 158;
inline constexpr uint32_t IOPhaseContextSize = 32;

// Byte offsets in the system description.
enum : uint32_t {
  IOSDMagic = 0,
  IOSDVersion = 4,
  IOSDUserMagic = 8,
  IOSDIdWord0 = 12,
  IOSDKeyId = 16,
  IOSDVersionListCount = 20,
  IOSDTransactionListCount = 24,
  IOSDFreeListTop = 28,
  IOSDPhaseContext = 32,
  IOSDFileCount = 64,
  IOSDUnlinkLimit = 68,
  IOSDCommitVersion = 72,
  IOSDTransactionVersion = 80,
  IOSDFreeFileHead = 88,
  IOSDFreeFileTail = 92,
  IOSDNewFileHead = 96,
  IOSDNewFileTail = 100,
  IOSDDescriptorArea = 104,
  IOSDZoneFileCounts = 112,
  IOSDPartitionTable = 120,
  IOSDIdWord1 = 128,
  IOSDIdWord2 = 132,
  IOSDDescriptorFile = 136,
  IOSDFirstFreeBlock = 264,
  IOSDFreeListPage = 272,
  IOSDListRoots = 784,
};

// Extents name a run of blocks of partition 0: an IOBlockIndex shape whose
// partition bits hold the run's length instead. Nil means no run.
inline constexpr IOBlockIndex ioMakeExtent(uint64_t block, uint16_t length) {
  return makeIndex(length, block);
}
inline constexpr uint64_t ioExtentBlock(IOBlockIndex extent) { return indexBlock(extent); }
inline constexpr uint16_t ioExtentLength(IOBlockIndex extent) { return indexPartition(extent); }

// The byte offset of the copy that the write of commit version v goes to.
inline constexpr uint32_t ioSystemDescrCopyOffset(uint64_t version) {
  return (version & 1) ? IOSystemDescrSize : 0;
}

// File descriptor: 128 bytes, descriptor n at byte n * 128 of the descriptor file.
inline constexpr uint32_t IOFileDescrSize = 128;
inline constexpr uint64_t ioFileDescrPosition(uint32_t number) { return uint64_t(number) * IOFileDescrSize; }
enum : uint8_t { IOFileFree = 1, IOFileInUse = 2, IOFileNew = 3 };
enum : uint8_t { IOFilePlain = 0, IOFileBTree = 1 };

struct IOFileDescr {
  uint8_t state;       // low nibble of byte 0
  uint8_t cipherKind;  // high nibble of byte 0
  uint8_t organisation;
  uint16_t depth;
  uint16_t links;
  uint16_t pageBlocks;
  uint32_t type;
  int32_t next;
  int32_t previous;
  int32_t number;
  uint64_t transactionStamp;
  uint64_t commitCount;
  uint64_t creationVersion;
  uint64_t size;
  IOBlockIndex root;
  uint16_t diskZone;
  uint8_t cachePercent;
  uint8_t treeParameter;
  uint32_t valueSize;
  uint64_t valueCount;
  uint32_t cacheMinimum;
  uint32_t cacheMaximum;
  uint8_t fileKey[32];
};
void ioStoreFileDescr(uint8_t* at, const IOFileDescr& descr);
IOFileDescr ioLoadFileDescr(const uint8_t* at);
// The descriptor file's own descriptor in a new database.
IOFileDescr ioNewDescriptorFileDescr();

// Block list pages: 64 stored indexes; slot 63 links the previous page.
inline constexpr uint32_t IOBlockListSlots = 64;

// Zone file-count table: one 32-bit count per zone number, 128 to a block.
inline constexpr uint64_t ioZoneFileCountPosition(uint16_t zone) { return uint64_t(zone) * 4; }

// Partition table: the 72-byte record of partition k at byte k * 72, so a
// record may straddle two blocks; the table's length for a highest
// partition number.
inline constexpr uint64_t ioPartitionRecordPosition(uint16_t number) { return uint64_t(number) * 72; }
inline constexpr uint64_t ioPartitionTableLength(uint16_t highest) {
  return (uint64_t(highest) * 72 + 583) & ~uint64_t(511);
}

// Pushes a block-list root on the system free list of a description image.
void ioPutFreeList(uint8_t* descr, IOBlockIndex root);

// Reads the description of the database file at path into buffer (2048
// bytes): of the two copies that pass their checks (complete, magic,
// version), the one with the larger commit version, copy 0 on a tie.
// Returns its number, or -1 when the path is no readable regular file or
// block device or neither copy is valid.
int ioReadSystemDescr(const char* path, uint8_t* buffer);
// True when the description reads and userMagic is 0 or the description's own.
bool ioIsSystemFile(const char* path, uint32_t userMagic);
// The key id of the database, 0 when its description cannot be read.
uint32_t ioSystemFileKeyId(const char* path);

// What a new database file holds from its first byte: both description
// copies, the descriptor area (device "SYSTEM" with partition 0, zone 0
// "SYSTEM"), the zone file-count table and the partition table with the
// fresh record of partition 0, 10 + n blocks for a descriptor area of n.
struct IONewSystem {
  uint32_t userMagic;
  uint32_t keyId;
  KSUniqueId id;
  const char* storedPath;  // the database file's base name
  uint64_t capacity;       // of its volume, in blocks
};
std::vector<uint8_t> ioNewSystemImage(const IONewSystem& system);
