#include "IORestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IOBackup.h"
#include "IODescrBuffer.h"
#include "IODevice.h"
#include "IODiskZone.h"
#include "IODriver.h"
#include "IOFile.h"
#include "IOMessage.h"
#include "IOPlainFile.h"
#include "IOBTree.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSFile.h"
#include "KSStringWithFormat.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr uint32_t InputSize = 65536;
// The largest descriptor area a backup may carry: far above any real
// device and zone table, small enough to refuse a damaged length at once.
constexpr uint32_t MaxAreaLength = 16u << 20;
// The stream does not say how many numbers the source had, so a record's
// number makes descriptors for every free number below it. Their bytes may
// not exceed what the stream carried before the record plus this allowance
// (65536 numbers): a few bytes of stream never make a large file.
constexpr uint64_t FreeNumberAllowance = 8u << 20;

struct RestoreStream {
  const char* path = nullptr;
  IORestoreReadProc read = nullptr;
  void* userData = nullptr;
  std::string key;  // masked while files are restored
  uint8_t mask = 0;
  int rawDevice = 0;
  bool reopen = false;
  const IORestoreDeviceMapping* mapping = nullptr;
  IOSystem* system = nullptr;
  IOTransaction* transaction = nullptr;
  std::string message;
  bool ok = true;
  bool ended = false;
  bool exhausted = false;
  bool listing = false;
  bool headerOnly = false;
  bool intoExisting = false;
  // Into the caller's transaction, every file replaced: files the backup
  // lacks are unlinked, numbers free here are created, nothing commits.
  bool replace = false;
  std::vector<IOBackupFileHeader> records;  // as read
  IOBackupHeader header{};
  std::string name;
  bool inflating = false;
  z_stream inflate{};
  std::vector<uint8_t> input;
  uint32_t sum = 0;
  uint32_t fileCount = 0;  // of the open database before the restore
};

void fail(RestoreStream* s, const std::string& message) {
  if (s->message.empty()) s->message = message;
  s->ok = false;
}

// The two texts of a file that name its number.
enum FileFault { CheckSumError, CannotConnect, CannotConnectTree };
void failFile(RestoreStream* s, FileFault fault, int32_t number) {
  char* text = fault == CheckSumError ? ksStringWithFormat("Check sum error in file %d", number)
               : fault == CannotConnect ? ksStringWithFormat("Cannot connect tofile %d for write", number)
                                        : ksStringWithFormat("Cannot connect to file %d for write", number);
  fail(s, text);
  ksZoneFree(nullptr, text);
}

// Fills destination with the next inflated bytes; false when they are not
// all there (the stream ended, its input ran out, or it is damaged).
bool iobRead(RestoreStream* s, void* destination, uint32_t length) {
  if (s->inflate.avail_out != 0) ksBugCheck("iobRead:availOut not 0");
  if (s->ended || !s->ok) return false;
  s->inflate.next_out = static_cast<Bytef*>(destination);
  s->inflate.avail_out = length;
  while (s->inflate.avail_out > 0) {
    if (s->inflate.avail_in == 0 && !s->exhausted) {
      uint32_t got = 0;
      while (got < InputSize) {
        const int64_t n = s->read(s->userData, s->input.data() + got, int64_t(InputSize - got));
        const uint32_t taken = uint32_t(uint64_t(n));
        if (n <= 0 || taken == 0) {
          s->exhausted = true;
          break;
        }
        got += taken < InputSize - got ? taken : InputSize - got;
      }
      s->inflate.next_in = s->input.data();
      s->inflate.avail_in = got;
    }
    const int result = ::inflate(&s->inflate, Z_SYNC_FLUSH);
    if (result == Z_STREAM_END) {
      s->ended = true;
      break;
    }
    if (result != Z_OK) {
      s->ok = false;
      break;
    }
  }
  const bool full = s->inflate.avail_out == 0;
  s->inflate.avail_out = 0;
  s->inflate.next_out = nullptr;
  return full;
}

bool readSummed(RestoreStream* s, void* destination, uint32_t length, uint32_t* fileSum) {
  if (!iobRead(s, destination, length)) return false;
  s->sum = ioBackupChecksum(s->sum, destination, length);
  if (fileSum) *fileSum = ioBackupChecksum(*fileSum, destination, length);
  return true;
}

void restoreHeader(RestoreStream* s) {
  IOBackupHeader& h = s->header;
  uint8_t fixed[52], id[12] = {}, rest[44];
  bool read = readSummed(s, fixed, sizeof fixed, nullptr);
  h.idMarker = read ? int32_t(load_be32(fixed + 48)) : 0;
  if (read && h.idMarker == IOBackupIdMarker) read = readSummed(s, id, sizeof id, nullptr);
  read = read && readSummed(s, rest, sizeof rest, nullptr);
  if (!read) return fail(s, "Could not read header - not a backup file");
  h.magic = load_be32(fixed);
  h.userMagic = load_be32(fixed + 4);
  h.fileCount = load_be64(fixed + 8);
  h.size = load_be64(fixed + 16);
  h.version = load_be64(fixed + 24);
  h.transactionVersion = load_be64(fixed + 32);
  h.unlinkLimit = load_be64(fixed + 40);
  std::memcpy(h.systemId, id, 12);
  h.keyId = load_be32(rest);
  std::memcpy(h.phaseContext, rest + 4, 32);
  h.date = load_be32(rest + 36);
  h.nameLength = load_be32(rest + 40);
  if (h.magic != IOBackupMagic) return fail(s, "Wrong magic number - not a backup file");
  if (h.nameLength >= 1025) return fail(s, "Name of original too long - not a backup file");
  s->name.assign(h.nameLength, '\0');
  if (h.nameLength && !readSummed(s, s->name.data(), h.nameLength, nullptr))
    return fail(s, "Could not read header - not a backup file");
  if (s->path) {
    const uint32_t keyId = s->key.empty() ? 0 : kscKeyIdFromText(s->key.c_str());
    if (keyId != h.keyId)
      return fail(s, h.keyId != 0 ? "Backup is encrypted - you must specify the correct encryption key"
                                  : "Backup is not encrypted - do not specify an encryption key");
  }
  if (s->listing) ioListBackupHeader("Restore", h, s->name.c_str());
}

// --- The descriptor area -----------------------------------------------------------

struct AreaPartition {
  uint16_t number;
  std::string name;
  uint64_t base;
  uint64_t capacity;
};
struct AreaDevice {
  std::string name;
  std::string path;
  uint64_t capacity;
  std::vector<AreaPartition> partitions;
};
struct AreaZone {
  uint16_t number;
  std::string name;
  std::vector<uint16_t> partitions;
};

std::string getString(IODescrBuffer* reader) {
  char text[1024];
  iodGetString(reader, text, sizeof text);
  return text;
}

// The stored bytes read past their end as zeros, so every loop checks the
// position to end on a truncated area instead of running on.
bool parseArea(IODescrBuffer* reader, std::vector<AreaDevice>* devices, std::vector<AreaZone>* zones,
               uint32_t* zoneRecords) {
  for (;;) {
    if (reader->length >= reader->capacity) return false;
    AreaDevice device;
    device.name = getString(reader);
    if (device.name.empty()) break;
    device.path = getString(reader);
    device.capacity = iodGetU64(reader);
    for (;;) {
      if (reader->length >= reader->capacity) return false;
      const uint16_t number = iodGetU16(reader);
      if (number == IODNoPartition) break;
      AreaPartition partition{number, getString(reader), 0, 0};
      partition.base = iodGetU64(reader);
      partition.capacity = iodGetU64(reader);
      device.partitions.push_back(partition);
    }
    devices->push_back(device);
  }
  *zoneRecords = reader->length;
  for (;;) {
    if (reader->length >= reader->capacity) return false;
    const uint16_t number = iodGetU16(reader);
    if (number == 0xFFFF) return true;
    AreaZone zone{number, getString(reader), {}};
    for (;;) {
      if (reader->length >= reader->capacity) return false;
      const uint16_t partition = iodGetU16(reader);
      if (partition == 0xFFFF) break;
      zone.partitions.push_back(partition);
    }
    zones->push_back(zone);
  }
}

void listArea(const std::vector<AreaDevice>& devices, const std::vector<AreaZone>& zones) {
  std::fprintf(stderr, "Device description:\n");
  for (const AreaDevice& d : devices) {
    std::fprintf(stderr, "  %-10s %10lld %s\n", d.name.c_str(), (long long)d.capacity, d.path.c_str());
    for (const AreaPartition& p : d.partitions)
      std::fprintf(stderr, "      %4d %-10s %10lld %10lld\n", int(p.number), p.name.c_str(), (long long)p.base,
                   (long long)p.capacity);
  }
  std::fprintf(stderr, "DiskZones:\n");
  for (const AreaZone& z : zones) {
    std::fprintf(stderr, "      %4d %-10s ", int(z.number), z.name.c_str());
    for (uint16_t p : z.partitions) std::fprintf(stderr, "%4d", int(p));
    std::fprintf(stderr, "\n");
  }
  std::fprintf(stderr, "\n");
}

// Takes a message of the administration calls: false when there was one.
bool noError(RestoreStream* s, char* error) {
  if (!error) return true;
  fail(s, error);
  ksZoneFree(nullptr, error);
  return false;
}

// Where a backup's device goes: the operator's mapping, else its stored
// path's last component beside the new database. Never somewhere the
// backup alone chose.
std::string devicePath(RestoreStream* s, const AreaDevice& device) {
  for (const IORestoreDeviceMapping* m = s->mapping; m && m->name; ++m)
    if (device.name == m->name) return m->path;
  char base[KSF_PATH_MAX];
  ksfBaseNameInto(device.path.c_str(), base, sizeof base, "");
  return base;
}

bool makeDevices(RestoreStream* s, const std::vector<AreaDevice>& devices) {
  IOSystem* system = s->system;
  char* error = nullptr;
  for (size_t i = 0; i < devices.size(); ++i) {
    const AreaDevice& d = devices[i];
    IODevice* device = nullptr;
    if (i == 0) {
      device = iodGetDevice(system->driver, 0);
    } else {
      const std::string path = devicePath(s, d);
      char folder[KSF_PATH_MAX];
      ksfDirectoryNameInto(s->path, folder, sizeof folder);
      const std::string full = path[0] == '/' ? path : std::string(folder) + "/" + path;
      struct stat st{};
      if (path.empty() || path == "." || path == ".." ||
          (stat(full.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size != 0))) {
        fail(s, "Device path exists and is not empty: " + full);
        return false;
      }
      device = iodDeviceAdd(system->driver, d.name.c_str(), s->path, path.c_str(), true, d.capacity, &error);
      if (!device) break;
    }
    for (const AreaPartition& p : d.partitions) {
      if (i == 0 && p.number == 0) continue;  // the new file's own
      IODevicePartition* defined =
          iodPartitionCreate(device, p.number, p.name.c_str(), p.base, p.capacity, &error);
      if (!defined) break;
      iodReleasePartition(defined);
    }
    if (device) iodReleaseDevice(device);
    if (error) break;
  }
  return noError(s, error);
}

// The zone records of the area, from the position parseArea found.
struct ZoneRecords {
  IODescrBuffer* reader;
  uint32_t at;
};

template <typename Slots>
size_t present(const Slots& slots) {
  return size_t(std::count_if(slots.begin(), slots.end(), [](const auto* slot) { return slot != nullptr; }));
}

// A new database takes the backup's partitions, all free, and its zones;
// an open one that holds one zone on one partition takes the backup's
// zones on that partition, any other must have every zone of the backup.
bool makeZones(RestoreStream* s, ZoneRecords records) {
  IOSystem* system = s->system;
  char* error = nullptr;
  KSMutexGuard state(system->stateMutex);
  KSMutexGuard guard(system->mutex);
  records.reader->length = records.at;
  if (!s->intoExisting) {
    ioRebuildPartitionTable(system);
    ioReadDiskZones(system, records.reader, &error);
  } else if (present(system->zones) == 1 && present(system->partitions) == 1) {
    ioCheckDZDescription(system, records.reader, &error);
  } else {
    ioCheckDiskZonesExist(system, records.reader, &error);
  }
  return noError(s, error);
}

void restoreDescription(RestoreStream* s) {
  uint8_t length[4];
  if (!iobRead(s, length, 4)) return fail(s, "Could not read header - the backup file is truncated");
  const uint32_t d = load_be32(length);
  if (d % IOBlockSize != 0 || d > MaxAreaLength) return fail(s, "Bad descriptor area - not a backup file");
  IODescrBuffer reader;
  iodBufferInit(&reader, nullptr);
  iodBufferReserve(&reader, d);
  const bool read = d == 0 || iobRead(s, reader.bytes, d);
  std::vector<AreaDevice> devices;
  std::vector<AreaZone> zones;
  uint32_t zoneRecords = 0;
  const bool parsed = read && parseArea(&reader, &devices, &zones, &zoneRecords);
  if (!read) fail(s, "Could not read header - the backup file is truncated");
  else if (!parsed) fail(s, "The device description is truncated");
  else if (!s->system && s->listing) listArea(devices, zones);
  else if (s->system && s->intoExisting && !s->replace &&
           load_be32(s->system->descr + IOSDUnlinkLimit) != s->fileCount)
    fail(s, "Database may not contain user tables");
  // Devices of an open database are the operator's; only its zones follow.
  else if (s->system && (s->intoExisting || makeDevices(s, devices)))
    makeZones(s, ZoneRecords{&reader, zoneRecords});
  iodBufferFree(&reader);
}

// --- Files -------------------------------------------------------------------------

// The file's own cipher from the record, its key deciphered as the
// descriptor keeps it.
KSCipher* recordCipher(IOSystem* system, const IOBackupFileHeader& r) {
  uint8_t key[32];
  ioCipherFileKey(system, r.cipherKind, r.number, r.creationVersion, r.storedKey, key, false);
  KSCipher* cipher = kscCipherFromBytes(r.cipherKind, key, system->zone);
  std::memset(key, 0, sizeof key);
  return cipher;
}

int afterEverything(void*, const void*, const void*) { return 1; }

// Reads the writer's 65536-byte chunks exactly (the last one shorter),
// deciphers each under its own number, and inserts whole values; a value
// cut by a chunk's end is carried over to the next chunk.
bool readBTreeData(RestoreStream* s, const IOBackupFileHeader& r, IOFile* file, uint32_t* fileSum) {
  std::vector<uint8_t> chunk(IOBackupChunkSize), carry;
  const uint32_t size = r.valueSize;
  IOBTCursor* cursor = nullptr;
  IOCompareFunction compare = nullptr;
  if (file) {
    KSMutexGuard guard(file->mutex);
    // Values come in key order and always go after the last one: while
    // loading, the file orders every new value after those it holds.
    compare = file->tree->compare;
    file->tree->compare = afterEverything;
    cursor = iobtNewCursor(file);
  }
  bool ok = true;
  uint32_t number = 1;
  for (uint64_t left = r.byteSize; left > 0 && ok;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(left, IOBackupChunkSize));
    ok = readSummed(s, chunk.data(), n, fileSum);
    if (!ok || !file) {
      left -= ok ? n : 0;
      continue;
    }
    if (file->readCipher) kscDecipher(file->readCipher, uint32_t(r.number), number, chunk.data(), chunk.data(), n);
    ++number;
    left -= n;
    KSMutexGuard guard(file->mutex);
    uint32_t at = 0;
    if (!carry.empty()) {
      const uint32_t take = std::min<uint32_t>(size - uint32_t(carry.size()), n);
      carry.insert(carry.end(), chunk.begin(), chunk.begin() + take);
      at = take;
      if (carry.size() == size) {
        IOBTInsertNext(cursor, carry.data());
        carry.clear();
      }
    }
    for (; n - at >= size; at += size) IOBTInsertNext(cursor, chunk.data() + at);
    carry.insert(carry.end(), chunk.begin() + at, chunk.begin() + n);
  }
  if (cursor) {
    KSMutexGuard guard(file->mutex);
    iobtFreeCursor(cursor);
    file->tree->compare = compare;
  }
  return ok;
}

// Pages of the load: enough for the path of each level being filled.
void setLoadCache(IOFile* file, const IOBackupFileHeader& r) {
  const uint64_t perPage = r.pageSize / r.valueSize;
  uint32_t k = 0;
  for (uint64_t pages = r.byteSize / r.pageSize; pages > 0 && perPage > 1; pages /= perPage) ++k;
  const uint32_t cache = (r.pageSize / 128) * (k ? k : 1);
  cacheSetParameters(file, cache, cache, 100);
}

// Whether a file of the database can take a record's bytes in place: the
// same organisation and, for a B-tree, the same value size.
bool sameShape(IOFile* file, const IOBackupFileHeader& r) {
  KSMutexGuard guard(file->mutex);
  if (file->organisation != r.organisation) return false;
  return r.organisation != IOFileBTree || file->tree->valueSize == r.valueSize;
}

// A plain file's blocks were written as stored; from now on it reads and
// writes under the record's cipher, after what is buffered went out as it is.
bool takeRecordCipher(RestoreStream* s, IOFile* file, const IOBackupFileHeader& r) {
  KSMutexGuard guard(file->mutex);
  if (!ioDropWriteCluster(file, false)) return false;
  kscReleaseCipher(file->readCipher);
  kscReleaseCipher(file->writeCipher);
  file->readCipher = r.cipherKind ? recordCipher(s->system, r) : kscRetainCipher(s->system->cipher);
  file->writeCipher = kscRetainCipher(file->readCipher);
  file->readCluster = IONilCluster;
  return true;
}

void restoreFile(RestoreStream* s) {
  uint8_t fixed[IOBackupFileHeaderSize];
  uint32_t fileSum = 0;
  if (!readSummed(s, fixed, sizeof fixed, &fileSum))
    return fail(s, "Could not read file header - the backup file is truncated");
  const IOBackupFileHeader r = ioLoadBackupFileHeader(fixed);
  if (s->listing) ioListBackupFile(r);
  if (r.organisation != IOFilePlain && r.organisation != IOFileBTree) return fail(s, "ioRestoreFile: Unknown file type");
  const bool tree = r.organisation == IOFileBTree;
  if (r.number < 0 || r.blockCount != (r.byteSize + IOBlockSize - 1) / IOBlockSize ||
      (tree && (r.valueSize == 0 || r.byteSize % r.valueSize != 0 || r.pageSize < IOBlockSize)))
    return failFile(s, CheckSumError, r.number);
  if (uint32_t(r.number) >= s->fileCount &&
      ioFileDescrPosition(uint32_t(r.number)) > uint64_t(s->inflate.total_out) + FreeNumberAllowance)
    return fail(s, "Cannot create file " + std::to_string(r.number) + " - its number is past what the backup carries");

  s->records.push_back(r);
  IOFile* file = nullptr;
  if (s->system) {
    const bool below = s->intoExisting && uint32_t(r.number) < s->fileCount;
    if (below) file = IOOpenFile(s->system, r.number);
    if (s->replace && file && !sameShape(file, r)) {
      IOCloseFile(file);
      return fail(s, "File " + std::to_string(r.number) + " of the backup is not of the kind of the database's file");
    }
    // Replacing, a number free here is made as a new file would be.
    if (below && (file || !s->replace)) {
      if (!file || IOConnect(s->transaction, file) != 1) {
        IOCloseFile(file);
        return failFile(s, tree ? CannotConnectTree : CannotConnect, r.number);
      }
      if (tree) {
        // The flusher and other committers change the free lists under the
        // system mutex; the blocks given back here join them.
        KSMutexGuard guard(file->mutex);
        KSMutexGuard systemGuard(s->system->mutex);
        IOBTFreeBlocks(file);
      }
    } else if (!(file = IOCreateBTreeFileWithNumber(s->transaction, r.number, r.type, tree ? r.valueSize : 0, nullptr, nullptr,
                                                       r.diskZone))) {
      return fail(s, "Cannot create file " + std::to_string(r.number));
    }
    // A plain file's stored bytes are written as they come; a B-tree's pages
    // are written under the cipher the file will have.
    IOReleaseFileCiphers(file);
    if (tree) {
      KSMutexGuard guard(file->mutex);
      file->readCipher = r.cipherKind ? recordCipher(s->system, r) : kscRetainCipher(s->system->cipher);
      file->writeCipher = kscRetainCipher(file->readCipher);
      if (r.pageSize != file->tree->pageSize && !ioSetPageSize(file, r.pageSize)) failFile(s, CheckSumError, r.number);
      setLoadCache(file, r);
    }
  }

  bool data = !tree || readBTreeData(s, r, file, &fileSum);
  std::vector<uint8_t> buffer(128 * IOBlockSize);
  for (uint64_t first = 0; !tree && first < r.blockCount && data;) {
    const uint64_t n = r.blockCount - first < 128 ? r.blockCount - first : 128;
    data = readSummed(s, buffer.data(), uint32_t(n * IOBlockSize), &fileSum);
    if (data && file) {
      KSMutexGuard guard(file->mutex);
      data = ioWritePlainFile(file, buffer.data(), first * IOBlockSize, n * IOBlockSize, false);
      if (!data) fail(s, "Write failed");
    }
    first += n;
  }
  if (data && s->ok && !s->ended && file && !tree && !IOSetFileSize(file, r.byteSize)) {
    data = false;
    fail(s, "Write failed");
  }
  if (!data) {
    if (s->listing) std::fprintf(stderr, " NOT OK\n");
  } else if (s->ok && !s->ended) {
    uint8_t stored[4];
    if (!iobRead(s, stored, 4)) {
      fail(s, "Could not read file header - the backup file is truncated");
    } else {
      s->sum = ioBackupChecksum(s->sum, stored, 4);
      if (load_be32(stored) == fileSum) {
        if (file) {
          {
            KSMutexGuard guard(file->mutex);
            file->creationVersion = r.creationVersion;
            file->cipherKind = r.cipherKind;
            std::memcpy(file->storedKey, r.storedKey, 32);
            file->changed = true;
            if (tree) {
              cacheSetParameters(file, r.cacheMinimum, r.cacheMaximum, r.cachePercent);
              file->tree->reservePercent = uint8_t(r.reservePercent);
            }
          }
          if (!tree && (!IOSetFileSize(file, r.byteSize) || !takeRecordCipher(s, file, r))) fail(s, "Write failed");
        }
        if (s->listing) std::fprintf(stderr, " %08x\n", fileSum);
      } else {
        if (s->listing) std::fprintf(stderr, " %08x NOT OK: %08x\n", fileSum, load_be32(stored));
        failFile(s, CheckSumError, r.number);
      }
    }
  }
  IOCloseFile(file);
}

// Replacing: every file of the database the backup does not hold loses its
// links, so the commit removes it. System files are never among them (the
// check pass refused such a backup).
void unlinkAbsentFiles(RestoreStream* s) {
  std::vector<bool> held(s->fileCount, false);
  for (const IOBackupFileHeader& r : s->records)
    if (uint32_t(r.number) < s->fileCount) held[size_t(r.number)] = true;
  const uint32_t limit = IOUnlinkLimit(s->system);
  for (uint32_t number = limit; number < s->fileCount && s->ok; ++number) {
    if (held[number]) continue;
    IOFile* file = IOOpenFile(s->system, int32_t(number));
    if (!file) continue;
    if (IOConnect(s->transaction, file) != 1) failFile(s, CannotConnect, int32_t(number));
    while (s->ok && IOFileLinkCount(file) > 0)
      if (!IOUnlinkFile(file)) fail(s, "Cannot remove file " + std::to_string(number));
    IOCloseFile(file);
  }
}

void maskKey(RestoreStream* s) {
  for (char& c : s->key) c = char(c ^ char(s->mask));
}

// Copies the header's fields into the description and writes both copies,
// the second at the header's version.
void setVersion(RestoreStream* s) {
  IOSystem* system = s->system;
  IOSetSystemId(system, s->header.systemId);
  // A database this restore made is released next: once the flusher is
  // held and out of its step it gives nothing more back, so no later write
  // moves the version past the backup's. Its free list waits for the open.
  if (!s->intoExisting) {
    {
      KSMutexGuard flusher(system->flusherMutex);
      system->freeingHolds++;
    }
    IOWaitFlusherIdle(system);
  }
  KSMutexGuard state(system->stateMutex);
  KSMutexGuard guard(system->mutex);
  uint8_t* d = system->descr;
  std::memcpy(d + IOSDPhaseContext, s->header.phaseContext, 32);
  store_be32(d + IOSDUnlinkLimit, uint32_t(s->header.unlinkLimit));
  store_be64(d + IOSDTransactionVersion, s->header.transactionVersion);
  store_be32(d + IOSDKeyId, s->header.keyId);
  const uint64_t version = s->header.version;
  const uint64_t current = load_be64(d + IOSDCommitVersion);
  // The version never goes back below what this file already wrote: a copy
  // with a larger version would win when the database is opened.
  const uint64_t target = version > current + 2 ? version : current + 2;
  // A write of version v goes to copy v % 2. Each write must go to the copy
  // not in force, whose tearing leaves the other one read: versions of
  // alternating parity, the first of the other parity than the current one.
  // An odd jump takes three writes.
  auto writeVersion = [&](uint64_t v) {
    store_be64(d + IOSDCommitVersion, v - 1);
    system->changed = true;
    ioWriteSystemState(system, 0);
  };
  if ((target - current) % 2 == 1) writeVersion(current + 1);
  writeVersion(target - 1);
  writeVersion(target);
}

void ioRestore(RestoreStream* s) {
  s->input.resize(InputSize);
  s->inflating = inflateInit(&s->inflate) == Z_OK;
  if (!s->inflating) return fail(s, "Could not read header - not a backup file");
  restoreHeader(s);
  if (s->headerOnly || !s->ok) return;
  if (s->path && !s->system) {
    char* error = nullptr;
    s->system = ioCreateSystem(s->path, s->header.userMagic, s->key.empty() ? nullptr : s->key.c_str(),
                               s->rawDevice, &error);
    if (!s->system) {
      fail(s, error ? error : "Cannot create database");
      ksZoneFree(nullptr, error);
      return;
    }
  }
  if (getrandom(&s->mask, 1, 0) != 1 || s->mask == 0) s->mask = 0x5A;
  maskKey(s);
  restoreDescription(s);
  // The files are replaced wholesale: no run kept before stands for them.
  if (s->system) IODriverForgetKept(s->system->driver);
  if (s->ok) {
    if (s->listing) ioListBackupColumns();
    if (s->system && !s->replace) s->transaction = IONewCommitOnlyTransaction(s->system, s->intoExisting ? 0 : 1);
    for (uint64_t i = 0; i < s->header.fileCount && s->ok; ++i) restoreFile(s);
    if (s->ok) {
      uint8_t stored[4];
      if (!iobRead(s, stored, 4)) {
        fail(s, "Could not read file header - the backup file is truncated");
      } else if (load_be32(stored) == s->sum) {
        // The deflate end, with zlib's own check of every byte, must follow.
        uint8_t extra;
        if (!s->ended && (iobRead(s, &extra, 1) || !s->ended)) fail(s, "The backup file is damaged or truncated");
        else if (s->listing) std::fprintf(stderr, "File check sum %08x OK\n", s->sum);
      } else {
        if (s->listing) std::fprintf(stderr, "File check sum %08x NOT OK: %08x\n", load_be32(stored), s->sum);
        fail(s, "File check sum NOT OK");
      }
    }
    if (s->replace) {
      if (s->ok) unlinkAbsentFiles(s);
      return maskKey(s);  // the caller's transaction commits or rolls back
    }
    // Into an open database nothing of a failed restore stays: its
    // transaction rolls back. A new database keeps what was written.
    if (s->transaction) {
      errno = 0;
      const bool commit = s->ok || !s->intoExisting;
      if (IOCommitTransaction(s->transaction, commit ? 1 : 0) == 0 && commit && errno == ENOSPC && s->ok)
        fail(s, "Disk full");
    }
    s->transaction = nullptr;
    if (s->ok && s->system) setVersion(s);
  }
  maskKey(s);
}

void finish(RestoreStream* s, int* ok, char** message) {
  if (s->inflating) inflateEnd(&s->inflate);
  if (!s->ok && s->message.empty()) s->message = "The backup file is damaged or truncated";
  if (ok) *ok = s->ok ? 1 : 0;
  if (message) *message = s->message.empty() ? nullptr : ksZoneStrdup(nullptr, s->message.c_str());
  std::fill(s->key.begin(), s->key.end(), '\0');
}

}  // namespace

IOSystem* IORestoreSystemMapped(const char* path, void* userData, IORestoreReadProc read, int flags,
                                const char* keyText, int reopen, int* ok, int rawDevice,
                                const IORestoreDeviceMapping* mapping, char** message) {
  RestoreStream s;
  s.path = path;
  s.userData = userData;
  s.read = read;
  s.key = keyText ? keyText : "";
  s.rawDevice = rawDevice;
  s.reopen = reopen != 0;
  s.mapping = mapping;
  s.listing = (flags & IORestoreListing) != 0;
  s.headerOnly = (flags & IORestoreHeaderOnly) != 0;
  ioRestore(&s);
  if (s.system) IOReleaseSystem(s.system);
  s.system = nullptr;
  IOSystem* result = nullptr;
  if (s.ok && path && s.reopen && !s.headerOnly) {
    char* error = nullptr;
    result = IOOpenSystem(path, 2, s.header.userMagic, s.key.empty() ? nullptr : s.key.c_str(), rawDevice, &error);
    if (!result) fail(&s, error ? error : "Cannot open the restored database");
    ksZoneFree(nullptr, error);
  }
  finish(&s, ok, message);
  return result;
}

IOSystem* IORestoreSystem(const char* path, void* userData, IORestoreReadProc read, int flags, const char* keyText,
                          int reopen, int* ok, int rawDevice, char** message) {
  return IORestoreSystemMapped(path, userData, read, flags, keyText, reopen, ok, rawDevice, nullptr, message);
}

namespace {

// The caller's stream, copied into an unnamed file while it is read the
// first time, and read back from there the second time.
struct Spool {
  IORestoreReadProc read;
  void* userData;
  int file;
  bool failed;
};

int64_t spoolAndRead(void* user, void* buffer, int64_t length) {
  auto* spool = static_cast<Spool*>(user);
  const int64_t n = spool->read(spool->userData, buffer, length);
  if (n <= 0) return n;
  const uint64_t taken = uint32_t(uint64_t(n)) < uint64_t(length) ? uint32_t(uint64_t(n)) : uint64_t(length);
  if (ksfWrite(spool->file, buffer, int64_t(taken)) != int64_t(taken)) spool->failed = true;
  return int64_t(taken);
}

int64_t readSpool(void* user, void* buffer, int64_t length) {
  const int64_t n = ksfRead(static_cast<Spool*>(user)->file, buffer, length);
  return n < 0 ? 0 : n;
}

int openSpool(IOSystem* system) {
  char* path = iodFirstDevicePath(system->driver);
  char folder[KSF_PATH_MAX];
  ksfDirectoryNameInto(path ? path : "/tmp/x", folder, sizeof folder);
  ksZoneFree(nullptr, path);
  int file = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file < 0) file = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  return file;
}

// The first pass: the whole stream read into the spool and checked, nothing
// applied; the header and the file records stay in check. False with the
// message.
bool checkSpooled(Spool* spool, RestoreStream* check, char** message) {
  check->userData = spool;
  check->read = spoolAndRead;
  ioRestore(check);
  if (check->ok && spool->failed) fail(check, "Cannot make a temporary file for the restore");
  int ok = 0;
  finish(check, &ok, message);
  if (!ok) return false;
  if (message) ksZoneFree(nullptr, *message), *message = nullptr;
  if (ksfSeek(spool->file, 0) == 1) return true;
  if (message) *message = ksZoneStrdup(nullptr, "Cannot read the temporary file of the restore");
  return false;
}

// Why a checked backup cannot replace the files of this database, or "":
// its bytes would not read under this database's cipher or user magic, a
// file of it cannot take the place of the database's file of its number,
// or it lacks a system file (those are never removed).
std::string replaceRefusal(IOSystem* system, const RestoreStream& check) {
  uint32_t keyId, userMagic;
  {
    KSMutexGuard guard(system->mutex);
    keyId = load_be32(system->descr + IOSDKeyId);
    userMagic = load_be32(system->descr + IOSDUserMagic);
  }
  if (check.header.keyId != keyId) return "The backup was made under another encryption key";
  if (check.header.userMagic != userMagic) return "Wrong magic number - not a backup of this database";
  const uint32_t count = IOFileCount(system);
  std::vector<bool> held(count, false);
  for (const IOBackupFileHeader& r : check.records) {
    if (uint32_t(r.number) >= count) continue;
    held[size_t(r.number)] = true;
    IOFile* file = IOOpenFile(system, r.number);
    const bool fits = !file || sameShape(file, r);
    IOCloseFile(file);
    if (!fits) return "File " + std::to_string(r.number) + " of the backup is not of the kind of the database's file";
    // A number whose creation was rolled back is free only from the next open.
    IOFileDescr descr{};
    bool reusable = true;
    if (!file) {
      KSMutexGuard guard(system->mutex);
      reusable = ioReadDescr(system, r.number, &descr) && descr.state == IOFileFree;
    }
    if (!reusable)
      return "File " + std::to_string(r.number) + " of the backup cannot be made before the database is opened again";
  }
  const uint32_t limit = std::min(IOUnlinkLimit(system), count);
  for (uint32_t number = 0; number < limit; ++number) {
    if (held[number]) continue;
    IOFile* file = IOOpenFile(system, int32_t(number));
    IOCloseFile(file);
    if (file) return "The backup lacks system file " + std::to_string(number);
  }
  return "";
}

// The second pass over the checked spool: into the open database, in a
// transaction of its own (null) or replacing the files in the caller's.
int applySpooled(IOSystem* system, IOTransaction* transaction, Spool* spool, char** message) {
  RestoreStream s;
  s.system = system;
  s.transaction = transaction;
  s.userData = spool;
  s.read = readSpool;
  s.intoExisting = true;
  s.replace = transaction != nullptr;
  s.fileCount = IOFileCount(system);
  ioRestore(&s);
  int ok = 0;
  finish(&s, &ok, message);
  return ok;
}

}  // namespace

int IORestoreIntoSystem(IOSystem* system, IOTransaction* transaction, void* userData, IORestoreReadProc read,
                        char** message) {
  (void)transaction;
  // The whole stream is read and checked before anything is applied, so a
  // damaged or cut stream leaves the database as it was. Only a failure of
  // the apply itself (a full disk) remains, and its transaction rolls back.
  Spool spool{read, userData, openSpool(system), false};
  if (spool.file < 0) {
    if (message) *message = ksZoneStrdup(nullptr, "Cannot make a temporary file for the restore");
    return 0;
  }
  int ok = 0;
  RestoreStream check;
  if (checkSpooled(&spool, &check, message)) {
    ok = applySpooled(system, nullptr, &spool, message);
  }
  ksfClose(spool.file);
  return ok;
}

int IORestoreFiles(IOSystem* system, IOTransaction* transaction, void* userData, IORestoreReadProc read,
                   char** message) {
  if (message) *message = nullptr;
  auto refuse = [&](const std::string& why) {
    if (message) *message = ksZoneStrdup(nullptr, why.c_str());
    return 0;
  };
  if (!system || !transaction || transaction->system != system || !transaction->rollbackList)
    return refuse("The restore needs a transaction of the database that can roll back");
  Spool spool{read, userData, openSpool(system), false};
  if (spool.file < 0) return refuse("Cannot make a temporary file for the restore");
  int ok = 0;
  RestoreStream check;
  if (checkSpooled(&spool, &check, message)) {
    const std::string why = replaceRefusal(system, check);
    if (!why.empty()) {
      ksfClose(spool.file);
      return refuse(why);
    }
    ok = applySpooled(system, transaction, &spool, message);
  }
  ksfClose(spool.file);
  return ok;
}
