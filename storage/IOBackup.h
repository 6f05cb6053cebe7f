// The backup writer: one zlib stream holding a header, the descriptor area
// and every file of one committed version, each file with its checksum, and
// a checksum over the whole (docs/formats/backup-stream.md).
//
// Life of a stream: IOBackupBegin (the version is fixed: its description
// and file descriptors are copied, and the blocks they name are held from
// reuse) -> IOBackupRun (the stream is written, the hold released) ->
// IOBackupEnd (the record freed). The ok flag only goes from 1 to 0; a
// failing write callback, a deflate error or a stop request clear it.
//
// Consistency: copy-on-write never writes over a committed block, so the
// version copied at the begin stays readable as long as its freed blocks do
// not go back to the partitions. The stream holds the flusher from giving
// them back (IOSystem::freeingHolds) from the begin until its run ends;
// commits go on meanwhile and their freed blocks wait in the free list.
//
// Locks: the begin takes the state mutex and the system mutex; the run
// takes a private file object's mutex and the system mutex for map reads.
// One stream is used by one thread.
#pragma once

#include <cstdint>

#include "IOSystem.h"

struct IOBackupStream;

// Bytes taken, above 0; 0 or less is a failure.
typedef int64_t (*IOBackupWriteProc)(void* userData, const void* bytes, int64_t length);
// Called under the system mutex just before the version is fixed.
typedef void (*IOBackupSnapshotHook)(void* argument1, void* argument2);

inline constexpr uint32_t IOBackupMagic = 0xBBEFBBD3;
inline constexpr int32_t IOBackupIdMarker = -5;
inline constexpr uint32_t IOBackupFileHeaderSize = 103;
inline constexpr uint32_t IOBackupChunkSize = 65536;
inline constexpr uint32_t IOBackupListing = 1;  // flags bit 0

// Each byte adds b + 1; a carry out of 32 bits adds one more.
uint32_t ioBackupChecksum(uint32_t sum, const void* bytes, uint64_t length);

// Null when the system is not open for writing. level: zlib 0 to 9.
IOBackupStream* IOBackupBegin(IOSystem* system, void* userData, IOBackupWriteProc write, int flags,
                              void* hookArgument1, void* hookArgument2, IOBackupSnapshotHook hook, int level,
                              volatile int32_t* stop);
int IOBackupRun(IOBackupStream* stream, volatile int32_t* stop);
int IOBackupEnd(IOBackupStream* stream);
// The size a backup of the newest version would have (an estimate 46 bytes
// above the inflated length); divided by 5 with divide set.
uint64_t IOBackupSize(IOSystem* system, int divide);

// Shared with the restore: the listing lines of the stream's header and files.
struct IOBackupHeader {
  uint32_t magic;
  uint32_t userMagic;
  uint64_t fileCount;
  uint64_t size;
  uint64_t version;
  uint64_t transactionVersion;
  uint64_t unlinkLimit;
  int32_t idMarker;
  uint8_t systemId[12];
  uint32_t keyId;
  uint8_t phaseContext[32];
  uint32_t date;
  uint32_t nameLength;
};
struct IOBackupFileHeader {
  uint16_t organisation;
  int32_t number;
  uint64_t creationVersion;
  uint64_t blockCount;
  uint64_t byteSize;
  int16_t links;
  uint64_t commitCount;
  int32_t type;
  uint32_t pageSize;
  uint16_t diskZone;
  uint32_t valueSize;
  uint32_t cacheMinimum;
  uint32_t cacheMaximum;
  uint32_t cachePercent;
  uint32_t reservePercent;
  uint8_t cipherKind;
  uint8_t storedKey[32];
};
void ioStoreBackupFileHeader(uint8_t* at, const IOBackupFileHeader& header);
IOBackupFileHeader ioLoadBackupFileHeader(const uint8_t* at);
// word: "Backup" or "Restore".
void ioListBackupHeader(const char* word, const IOBackupHeader& header, const char* name);
void ioListBackupColumns();
void ioListBackupFile(const IOBackupFileHeader& header);
