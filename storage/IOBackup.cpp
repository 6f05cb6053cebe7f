/*
 * Streams a consistent copy of one version of the database, deflated, to a caller's write
 * callback. The calls run in the order IOBackupBegin, IOBackupRun, IOBackupEnd: the first fixes
 * the version by copying its descriptors and holding back the freeing of blocks, the second writes
 * header, device description, file records and closing sum, and the third gives everything back.
 * Summed bytes pass through putSummed, then ioBackupWrite into zlib, and flushOutput hands the
 * result to the callback. The stream's ok flag ties these steps together: once cleared it stays
 * cleared, and later writes become no-ops.
 */
#include "IOBackup.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "IODescrBuffer.h"
#include "IODevice.h"
#include "IODiskZone.h"
#include "IODriver.h"
#include "IOFile.h"
#include "IOFlusher.h"
#include "IOPlainFile.h"
#include "IOBTree.h"
#include "IOStorage.h"
#include "IOSystemCheck.h"
#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

// State of one backup from begin to end. It is created value-initialised, so both sums start at 0
// and zlib finds null allocator fields, which make it use its default allocators.
struct IOBackupStream {
  IOSystem* system;
  // Copy of the system descriptor taken under the mutexes. The header is built from it and not
  // from the live one, which later commits may change.
  uint8_t descr[IOSystemDescrSize];
  IOBackupWriteProc write;
  void* userData;
  uint64_t fileCount;
  // Uncompressed length announced in the header, so it must be known before the first byte is
  // written.
  uint64_t size;
  IODescrBuffer area;
  int flags;
  std::vector<IOFileDescr> files;  // the files of the copied version
  bool listing;
  bool ok;
  // True while this stream accounts for one count in the system's freeingHolds; it keeps the count
  // from being given back twice.
  bool holding;
  bool damagedBefore;  // the database was marked damaged before the backup began
  // Kept apart from ok, which may fail later: deflateEnd is due exactly when deflateInit
  // succeeded.
  bool deflating;
  z_stream deflate;
  // Compressed bytes waiting for the callback; deflate's next_out and avail_out point into it, so
  // it must not be resized after the start.
  std::vector<uint8_t> output;
  // Running sum of the header and the file records, the records' own sums included; it closes the
  // stream.
  uint32_t sum;
  // Sum of the current file's fixed header and data, restarted at 0 for each file.
  uint32_t fileSum;
};

// Each byte counts as its value plus one, so zero bytes change the sum too. From 0, the bytes 1
// and 2 give 2 + 1 + 2 = 5; from 0xFFFFFFFF, one zero byte gives 0x100000000, which folds to 1. An
// empty run leaves the sum as it was, so a sum can be continued over any split of the data.
uint32_t ioBackupChecksum(uint32_t sum, const void* bytes, uint64_t length) {
  // Adding with end-around carry is addition modulo 2^32 - 1 that keeps
  // results in 1 .. 2^32 - 1 once they are not 0, so a run of bytes may be
  // added in 64 bits and folded once: the result equals the byte-by-byte one.
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    // A run of 2^20 bytes adds at most 256 * 2^20 = 2^28 to a 32-bit sum, far below what 64 bits
    // hold.
    const uint64_t run = length < (1u << 20) ? length : (1u << 20);
    uint64_t total = sum + run;
    for (uint64_t i = 0; i < run; ++i) total += p[i];
    while (total >> 32) total = (total & 0xFFFFFFFFu) + (total >> 32);
    sum = uint32_t(total);
    p += run;
    length -= run;
  }
  return sum;
}

// Writes the record field by field in big-endian order at fixed offsets, without the padding of
// the struct. The last field ends at 71 + 32 = 103 bytes, which the buffer must hold.
// ioLoadBackupFileHeader reads the same offsets, so both change together.
void ioStoreBackupFileHeader(uint8_t* at, const IOBackupFileHeader& h) {
  store_be16(at, h.organisation);
  store_be32(at + 2, uint32_t(h.number));
  store_be64(at + 6, h.creationVersion);
  store_be64(at + 14, h.blockCount);
  store_be64(at + 22, h.byteSize);
  store_be16(at + 30, uint16_t(h.links));
  store_be64(at + 32, h.commitCount);
  store_be32(at + 40, uint32_t(h.type));
  store_be32(at + 44, h.pageSize);
  store_be16(at + 48, h.diskZone);
  store_be32(at + 50, h.valueSize);
  store_be32(at + 54, h.cacheMinimum);
  store_be32(at + 58, h.cacheMaximum);
  store_be32(at + 62, h.cachePercent);
  store_be32(at + 66, h.reservePercent);
  at[70] = h.cipherKind;
  std::memcpy(at + 71, h.storedKey, 32);
}

// The casts back to signed types restore negative values: links stored as 0xFFFF come back as -1.
IOBackupFileHeader ioLoadBackupFileHeader(const uint8_t* at) {
  IOBackupFileHeader h{};
  h.organisation = load_be16(at);
  h.number = int32_t(load_be32(at + 2));
  h.creationVersion = load_be64(at + 6);
  h.blockCount = load_be64(at + 14);
  h.byteSize = load_be64(at + 22);
  h.links = int16_t(load_be16(at + 30));
  h.commitCount = load_be64(at + 32);
  h.type = int32_t(load_be32(at + 40));
  h.pageSize = load_be32(at + 44);
  h.diskZone = load_be16(at + 48);
  h.valueSize = load_be32(at + 50);
  h.cacheMinimum = load_be32(at + 54);
  h.cacheMaximum = load_be32(at + 58);
  h.cachePercent = load_be32(at + 62);
  h.reservePercent = load_be32(at + 66);
  h.cipherKind = at[70];
  std::memcpy(h.storedKey, at + 71, 32);
  return h;
}

void ioListBackupHeader(const char* word, const IOBackupHeader& h, const char* name) {
  char date[64];
  const time_t when = time_t(h.date);
  // ctime_r ends its text with a newline, so the fallback carries one as well and the format below
  // adds none.
  if (!ctime_r(&when, date)) std::snprintf(date, sizeof date, "?\n");
  std::fprintf(stderr, "%s of %s dated %s", word, name, date);
  std::fprintf(stderr, "   User magic      %08x\n", h.userMagic);
  std::fprintf(stderr, "   Number of files %8lld\n", (long long)h.fileCount);
  std::fprintf(stderr, "   Size of file    %8lld\n", (long long)h.size);
  std::fprintf(stderr, "   Version         %8lld\n", (long long)h.version);
  std::fprintf(stderr, "   T-version       %8lld\n", (long long)h.transactionVersion);
  std::fprintf(stderr, "   Unlink limit    %8lld\n", (long long)h.unlinkLimit);
  // 8 + 4 * 4 = 24 hexadecimal digits and the terminating zero.
  char id[25];
  std::snprintf(id, sizeof id, "%08x%04x%04x%04x%04x", load_be32(h.systemId), load_be16(h.systemId + 4),
                load_be16(h.systemId + 6), load_be16(h.systemId + 8), load_be16(h.systemId + 10));
  std::fprintf(stderr, "   System Id       %24s\n", id);
  std::fprintf(stderr, "   Keys ident      %08x\n", h.keyId);
  std::fprintf(stderr, "   Phase context:  %8lld '", (long long)load_be64(h.phaseContext));
  // The first 8 bytes were printed as a number; the other 24 are text that ends at a zero byte or
  // at the end of the field.
  for (int i = 8; i < 32 && h.phaseContext[i]; ++i) std::fputc(h.phaseContext[i], stderr);
  std::fprintf(stderr, "'\n\n");
}

void ioListBackupColumns() {
  std::fprintf(stderr, "%4s %8s.%-8s %8s.%-6s %-6s %-8s%-4s %-7s %-5s %-8s %-6s %-6s %-6s %-6s %-6s %s\n", "Org",
               "Name", "Creation", "Bytes", "Blocks", "Links", "Version", "Type", "Page", "Zone", "Esize", "Min",
               "Max", "Perc", "Slack", "Cipher", "Checksum");
}

// Ends without a newline because IOBackupRun appends the checksum once the data is through. The
// flush shows the file's line while its data is still being copied.
void ioListBackupFile(const IOBackupFileHeader& h) {
  std::fprintf(stderr, "%4s %8d.%-8lld %8lld.%-6lld %-6d %-8lld%-4d %-7d %-5d %-8d %-6d %-6d %-6d %-6d %-6d",
               h.organisation == IOFilePlain ? "A" : "B", h.number, (long long)h.creationVersion,
               (long long)h.byteSize, (long long)h.blockCount, int(h.links), (long long)h.commitCount, h.type,
               int(h.pageSize), int(h.diskZone), int(h.valueSize), int(h.cacheMinimum), int(h.cacheMaximum),
               int(h.cachePercent), int(h.reservePercent), int(h.cipherKind));
  std::fflush(stderr);
}

namespace {

// A null pointer means the caller gave no way to stop. The flag is polled between steps, so a stop
// takes effect at the next check.
bool stopped(volatile int32_t* stop) { return stop && *stop != 0; }

// The holds are counted, so backups may overlap; only when the last one goes is the flusher woken.
// It takes flusherMutex itself, and IOBackupBegin calls it with the state and system mutexes
// already held, which sets the lock order.
void holdFreeing(IOSystem* system, int delta) {
  KSMutexGuard guard(system->flusherMutex);
  system->freeingHolds += delta;
  if (system->freeingHolds == 0) ioWakeFlusherHeld(system);
}

// May be called repeatedly: both IOBackupRun and IOBackupEnd call it, and the flag lets just the
// first call lower the count.
void releaseHold(IOBackupStream* stream) {
  if (!stream->holding) return;
  stream->holding = false;
  holdFreeing(stream->system, -1);
}

// Hands the full output buffer to the callback until it took every byte.
void flushOutput(IOBackupStream* stream) {
  // Also serves a partly filled buffer at the end of the stream: what is pending is the buffer
  // size less avail_out.
  const uint8_t* bytes = stream->output.data();
  int64_t left = int64_t(stream->output.size() - stream->deflate.avail_out);
  while (stream->ok && left > 0) {
    const int64_t taken = stream->write(stream->userData, bytes, left);
    // The callback may take fewer bytes than offered and is then called again with the rest. Zero,
    // a negative count or more than was offered ends the backup.
    if (taken <= 0 || taken > left) stream->ok = false;
    else bytes += taken, left -= taken;
  }
  // Reset even after a failure, which drops the bytes not taken.
  stream->deflate.next_out = stream->output.data();
  stream->deflate.avail_out = uInt(stream->output.size());
}

// Compresses the bytes without summing them. All input is consumed before returning, so the caller
// may reuse its buffer at once.
void ioBackupWrite(IOBackupStream* stream, const void* bytes, uint64_t length) {
  if (!stream->ok) return;
  if (stream->deflate.avail_in != 0) ksBugCheck("Pending input");
  const auto* in = static_cast<const uint8_t*>(bytes);
  while (length > 0 && stream->ok) {
    // zlib counts its input in a uInt, so a 64-bit length is fed in pieces of at most 1 GiB.
    const uInt piece = uInt(length < (1u << 30) ? length : (1u << 30));
    stream->deflate.next_in = const_cast<Bytef*>(in);
    stream->deflate.avail_in = piece;
    while (stream->deflate.avail_in > 0 && stream->ok) {
      // Output space is never zero on entry, since the buffer is emptied as soon as it fills;
      // deflate can therefore always make progress and anything but Z_OK is an error.
      if (deflate(&stream->deflate, Z_NO_FLUSH) != Z_OK) stream->ok = false;
      else if (stream->deflate.avail_out == 0) flushOutput(stream);
    }
    // Already 0 after success; after a failure this drops the rest, so zlib keeps no pending claim
    // on the caller's bytes.
    stream->deflate.avail_in = 0;
    in += piece;
    length -= piece;
  }
}

// Written and added to both running sums.
void putSummed(IOBackupStream* stream, const void* bytes, uint64_t length, bool file) {
  stream->sum = ioBackupChecksum(stream->sum, bytes, length);
  if (file) stream->fileSum = ioBackupChecksum(stream->fileSum, bytes, length);
  ioBackupWrite(stream, bytes, length);
}

// Must agree with what the writers below send, as the announced size rests on it. Plain files go
// out in whole blocks, so a file one byte longer than a block counts as two; trees count their
// values without any page overhead.
uint64_t dataBytes(const IOFileDescr& d) {
  return d.organisation == IOFilePlain ? (d.size + IOBlockSize - 1) / IOBlockSize * IOBlockSize
                                       : d.valueCount * d.valueSize;
}

// The descriptors of every file of the current version (system mutex held).
std::vector<IOFileDescr> versionFiles(IOSystem* system) {
  std::vector<IOFileDescr> files;
  const uint32_t count = ioSystemFileCount(system);
  for (uint32_t n = 0; n < count; ++n) {
    IOFileDescr d{};
    // Descriptors that cannot be read, are not in use or have no links are left out without
    // failing the backup.
    if (ioReadDescr(system, int32_t(n), &d) && d.state == IOFileInUse && d.links != 0) files.push_back(d);
  }
  return files;
}

std::string databaseName(IOSystem* system) {
  char* path = IOSystemPath(system);
  std::string name = path ? path : "";
  // The path returned by IOSystemPath is the caller's to free; a null one gives an empty name.
  ksZoneFree(nullptr, path);
  return name;
}

// Sends the file's blocks in batches of up to 128, so 300 blocks go as 128, 128 and 44. The last
// block goes out whole, past the file's byte size, as dataBytes counted it.
void writePlainData(IOBackupStream* stream, const IOFileDescr& d, volatile int32_t* stop) {
  // A private file object of the copied version: its map and blocks are
  // committed, so nobody writes over them while the hold lasts.
  IOFile* file = ioNewStoredFile(stream->system, nullptr, nullptr, d);
  if (!file) {
    stream->ok = false;
    return;
  }
  IOReleaseFileCiphers(file);  // the stored bytes go out as they are
  file->commitCount = d.commitCount ? d.commitCount : 1;
  std::vector<uint8_t> buffer(128 * IOBlockSize);
  const uint64_t blocks = (d.size + IOBlockSize - 1) / IOBlockSize;
  for (uint64_t first = 0; first < blocks && stream->ok;) {
    const uint64_t n = blocks - first < 128 ? blocks - first : 128;
    bool read;
    {
      // Held for the read alone, so the callback runs without the file's mutex.
      KSMutexGuard guard(file->mutex);
      read = ioReadPlainBlocks(file, buffer.data(), first, n * IOBlockSize, false);
    }
    if (!read) {
      stream->ok = false;
      break;
    }
    putSummed(stream, buffer.data(), n * IOBlockSize, true);
    first += n;
    if (stopped(stop)) stream->ok = false;
  }
  ioFreeFile(file);
}

// The values in key order, cut into chunks of 65536 bytes whatever the
// value size (a value may straddle two chunks), each enciphered under the
// file number and its chunk number from 1. The restore deciphers exactly
// these chunks.
void writeBTreeData(IOBackupStream* stream, const IOFileDescr& d, volatile int32_t* stop) {
  IOFile* file = ioNewStoredFile(stream->system, nullptr, nullptr, d);
  if (!file) {
    stream->ok = false;
    return;
  }
  std::vector<uint8_t> chunk(IOBackupChunkSize);
  uint32_t filled = 0, number = 1;
  uint64_t written = 0;
  auto flush = [&] {
    // Enciphered in place before summing, so the sums cover the bytes as they stand in the stream.
    // Without a cipher the chunk goes out as read.
    if (file->readCipher) kscEncipher(file->readCipher, uint32_t(d.number), number, chunk.data(), chunk.data(), filled);
    putSummed(stream, chunk.data(), filled, true);
    ++number;
    filled = 0;
  };
  {
    KSMutexGuard guard(file->mutex);
    const uint32_t page = (d.pageBlocks ? d.pageBlocks : 1) * IOBlockSize;
    // The cache is sized from one page for each level of the tree, enough for a walk in key order;
    // the product is formed in 64 bits before the division.
    const uint32_t cache = uint32_t(uint64_t(page) * (d.depth ? d.depth : 1) / 256);
    cacheSetParameters(file, cache, cache, 100);
    IOBTCursor* cursor = iobtNewCursor(file);
    uint32_t bytes = 0;
    for (const uint8_t* run = iobtFirstRun(cursor, &bytes); run && stream->ok; run = iobtNextRun(cursor, &bytes)) {
      // bytes stays as the run's length: the next step passes over it.
      for (uint32_t left = bytes; left > 0;) {
        // Fills the chunk and carries the rest over: with 65530 bytes filled, a run of 20 gives 6
        // to this chunk and, after the flush, 14 to the next.
        const uint32_t n = std::min(left, IOBackupChunkSize - filled);
        std::memcpy(chunk.data() + filled, run, n);
        filled += n;
        written += n;
        run += n;
        left -= n;
        if (filled == IOBackupChunkSize) flush();
      }
      if (stopped(stop)) stream->ok = false;
    }
    // The last chunk may be short; when the data ends exactly on a chunk boundary nothing is left
    // and no empty chunk is sent.
    if (filled > 0) flush();
    iobtFreeCursor(cursor);
  }
  // The record announced the descriptor's value count: a damaged tree that
  // holds another count would make a stream no restore accepts.
  if (stream->ok && written != uint64_t(d.valueCount) * d.valueSize) {
    ioMarkDamaged(stream->system, "B-tree file " + std::to_string(d.number) + " holds other than its value count");
    stream->ok = false;
  }
  ioFreeFile(file);
}

}  // namespace

// Returns null when the system or callback is missing or the access mode is not 2. Any other
// failure still returns a stream, with ok cleared, so the caller must pass it to IOBackupEnd to
// release the system and the hold.
IOBackupStream* IOBackupBegin(IOSystem* system, void* userData, IOBackupWriteProc write, int flags,
                              void* hookArgument1, void* hookArgument2, IOBackupSnapshotHook hook, int level,
                              volatile int32_t* stop) {
  if (!system || !write || system->accessMode != 2) return nullptr;
  auto* stream = new IOBackupStream{};
  stream->system = system;
  stream->write = write;
  stream->userData = userData;
  stream->flags = flags;
  stream->listing = (flags & IOBackupListing) != 0;
  stream->output.resize(IOBackupChunkSize);
  stream->deflate.next_out = stream->output.data();
  stream->deflate.avail_out = uInt(stream->output.size());
  // Negative levels become 0, so zlib's default level -1 means storing without compression here.
  if (level < 0) level = 0;
  if (level > 9) level = 9;
  stream->ok = deflateInit(&stream->deflate, level) == Z_OK;
  stream->deflating = stream->ok;
  IORetainSystem(system);
  iodBufferInit(&stream->area, nullptr);
  {
    // No commit runs between the state write and the copy: the copied
    // descriptors are those of the newest version, and from here its freed
    // blocks stay out of the partitions.
    KSMutexGuard state(system->stateMutex);
    KSMutexGuard guard(system->mutex);
    // Runs with both mutexes held and before the state is written, so what it does falls before
    // the copied version; it must not take these mutexes again in a way that would block.
    if (hook) hook(hookArgument1, hookArgument2);
    system->changed = true;
    ioWriteSystemState(system, 0);
    // Taken before the mutexes are released: a commit slipping in between could otherwise free
    // blocks the copied descriptors still point to.
    holdFreeing(system, 1);
    stream->holding = true;
    std::memcpy(stream->descr, system->descr, IOSystemDescrSize);
    stream->files = versionFiles(system);
    iodWriteDescription(system->driver, &stream->area);
    ioWriteDiskZones(system, &stream->area);
  }
  const uint64_t nameLength = databaseName(system).size();
  uint64_t size = nameLength + iodBufferStoredLength(&stream->area) + 158;
  // Each file adds its 103-byte header, its 4-byte sum and its data.
  for (const IOFileDescr& d : stream->files) size += 107 + dataBytes(d);
  stream->size = size + 4;
  stream->fileCount = stream->files.size();
  // Remembered so that IOBackupRun fails only on damage first reported after this point.
  stream->damagedBefore = !ioDamageMessage(system).empty();
  if (stopped(stop)) stream->ok = false;
  return stream;
}

// Writes the whole stream and returns 1 on success. Failures do not return early but clear ok, so
// the hold is released on the single way out; IOBackupEnd is still needed afterwards.
int IOBackupRun(IOBackupStream* stream, volatile int32_t* stop) {
  IOSystem* system = stream->system;
  const std::string name = databaseName(system);
  const uint8_t* d = stream->descr;
  IOBackupHeader h{};
  h.magic = IOBackupMagic;
  h.userMagic = load_be32(d + IOSDUserMagic);
  h.fileCount = stream->fileCount;
  h.size = stream->size;
  h.version = load_be64(d + IOSDCommitVersion);
  h.transactionVersion = load_be64(d + IOSDTransactionVersion);
  h.unlinkLimit = load_be32(d + IOSDUnlinkLimit);
  h.idMarker = IOBackupIdMarker;
  ioDescrSystemId(d, h.systemId);
  h.keyId = load_be32(d + IOSDKeyId);
  std::memcpy(h.phaseContext, d + IOSDPhaseContext, 32);
  h.date = uint32_t(time(nullptr));
  h.nameLength = uint32_t(name.size());

  // The fixed fields end at 104 + 4 = 108, and the name follows without a terminating zero; its
  // length stands in the last field.
  std::vector<uint8_t> header(108 + name.size());
  uint8_t* p = header.data();
  store_be32(p, h.magic);
  store_be32(p + 4, h.userMagic);
  store_be64(p + 8, h.fileCount);
  store_be64(p + 16, h.size);
  store_be64(p + 24, h.version);
  store_be64(p + 32, h.transactionVersion);
  store_be64(p + 40, h.unlinkLimit);
  store_be32(p + 48, uint32_t(h.idMarker));
  std::memcpy(p + 52, h.systemId, 12);
  store_be32(p + 64, h.keyId);
  std::memcpy(p + 68, h.phaseContext, 32);
  store_be32(p + 100, h.date);
  store_be32(p + 104, h.nameLength);
  std::memcpy(p + 108, name.data(), name.size());
  putSummed(stream, header.data(), header.size(), false);
  if (stream->listing) {
    ioListBackupHeader("Backup", h, name.c_str());
    ioListBackupColumns();
  }

  uint8_t length[4];
  store_be32(length, iodBufferStoredLength(&stream->area));
  // The description and its length bypass putSummed, so the closing sum does not include them.
  ioBackupWrite(stream, length, 4);
  ioBackupWrite(stream, stream->area.bytes, iodBufferStoredLength(&stream->area));
  if (stopped(stop)) stream->ok = false;

  for (const IOFileDescr& f : stream->files) {
    if (!stream->ok) break;
    // A damaged descriptor ends the backup before anything of it is written.
    std::string why;
    if (!ioCheckFileDescr(system, f, &why)) {
      ioMarkDamaged(system, why);
      stream->ok = false;
      break;
    }
    const bool tree = f.organisation == IOFileBTree;
    IOBackupFileHeader r{};
    r.organisation = f.organisation;
    r.number = f.number;
    r.creationVersion = f.creationVersion;
    r.byteSize = tree ? uint64_t(f.valueCount) * f.valueSize : f.size;
    r.blockCount = (r.byteSize + IOBlockSize - 1) / IOBlockSize;
    r.links = int16_t(f.links);
    r.commitCount = f.commitCount;
    r.type = int32_t(f.type);
    // A page size of 0 blocks in the descriptor counts as one block, as in writeBTreeData.
    r.pageSize = (f.pageBlocks ? f.pageBlocks : 1) * IOBlockSize;
    r.diskZone = f.diskZone;
    // For plain files these fields stay 0 from the initialisation of r.
    if (tree) {
      r.valueSize = f.valueSize;
      r.cacheMinimum = f.cacheMinimum;
      r.cacheMaximum = f.cacheMaximum;
      r.cachePercent = f.cachePercent;
      r.reservePercent = f.treeParameter;
    }
    r.cipherKind = f.cipherKind;
    std::memcpy(r.storedKey, f.fileKey, 32);
    uint8_t fixed[IOBackupFileHeaderSize];
    ioStoreBackupFileHeader(fixed, r);
    stream->fileSum = 0;
    putSummed(stream, fixed, sizeof fixed, true);
    if (stream->listing) ioListBackupFile(r);
    if (tree) {
      // An empty tree has a header and a sum but no chunk.
      if (r.byteSize > 0) writeBTreeData(stream, f, stop);
    } else {
      writePlainData(stream, f, stop);
    }
    if (stream->ok) {
      uint8_t sum[4];
      store_be32(sum, stream->fileSum);
      // The file's sum enters the stream's sum but not itself, hence false.
      putSummed(stream, sum, 4, false);
      if (stream->listing) std::fprintf(stderr, " %08x\n", stream->fileSum);
    }
  }
  // A damage met while reading (a page of another level than its place
  // still reads) makes a stream of what a damaged file showed: it fails.
  if (!stream->damagedBefore && !ioDamageMessage(system).empty()) stream->ok = false;
  uint8_t sum[4];
  store_be32(sum, stream->sum);
  ioBackupWrite(stream, sum, 4);
  while (stream->ok) {
    // Z_OK means the output filled up before zlib was done, so the buffer is emptied and the call
    // repeated; Z_STREAM_END comes with the last bytes, which are flushed before leaving the loop.
    const int result = deflate(&stream->deflate, Z_FINISH);
    if (result != Z_OK && result != Z_STREAM_END) stream->ok = false;
    flushOutput(stream);
    if (result == Z_STREAM_END) break;
  }
  // No block is read after this point, so freeing may go on before the caller gets to IOBackupEnd.
  releaseHold(stream);
  return stream->ok ? 1 : 0;
}

// Valid after IOBackupBegin alone, after a failed run or after a full one; the stream must not be
// used afterwards. The result is read first because the stream is deleted here.
int IOBackupEnd(IOBackupStream* stream) {
  if (!stream) return 0;
  const int ok = stream->ok ? 1 : 0;
  releaseHold(stream);
  if (stream->deflating) deflateEnd(&stream->deflate);
  iodBufferFree(&stream->area);
  IOReleaseSystem(stream->system);
  delete stream;
  return ok;
}

// Computes the size by the same sum as IOBackupBegin but takes no hold, so later commits can make
// an actual backup differ. A nonzero divide returns a fifth of it, so 1000 becomes 200; a null
// system gives 0.
uint64_t IOBackupSize(IOSystem* system, int divide) {
  if (!system) return 0;
  IODescrBuffer area;
  iodBufferInit(&area, nullptr);
  std::vector<IOFileDescr> files;
  {
    KSMutexGuard state(system->stateMutex);
    KSMutexGuard guard(system->mutex);
    files = versionFiles(system);
    iodWriteDescription(system->driver, &area);
    ioWriteDiskZones(system, &area);
  }
  uint64_t size = databaseName(system).size() + iodBufferStoredLength(&area) + 158 + 4;
  for (const IOFileDescr& d : files) size += 107 + dataBytes(d);
  iodBufferFree(&area);
  return divide ? size / 5 : size;
}
