#include "IOPlainFile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <memory>

#include "IODriver.h"
#include "IOFile.h"
#include "IOSystemCheck.h"
#include "KSCipher.h"
#include "KSDiagnostics.h"
#include "KSThread.h"

namespace {

uint64_t lastBlock(const IOFile* file) { return blockCountForSize(file->size); }
uint64_t clusterBytes(const IOFile* file) { return uint64_t(file->clusterSize) * IOBlockSize; }

void cipherBlocks(KSCipher* cipher, int32_t number, uint64_t first, const uint8_t* in, uint8_t* out,
                  uint64_t length, bool encipher) {
  for (uint64_t at = 0, block = first; at < length; at += IOBlockSize, ++block) {
    const size_t piece = size_t(std::min<uint64_t>(IOBlockSize, length - at));
    if (encipher) kscEncipher(cipher, uint32_t(number), uint32_t(block), in + at, out + at, piece);
    else kscDecipher(cipher, uint32_t(number), uint32_t(block), in + at, out + at, piece);
  }
}

// A write the device refuses fails the file's transaction (ioDeviceWrite).
// Kept: the next transaction that changes the cluster reads it back.
bool driverWrite(IOFile* file, const uint8_t* source, uint64_t length, IOBlockIndex index) {
  return ioDeviceWrite(file->system, file->transaction, source, length, index, IODeviceWrite::Kept);
}

// Writes the write buffer's cluster, cut at the file's last block.
bool writeBufferedCluster(IOFile* file, bool locked) {
  const uint64_t end = std::min<uint64_t>(file->writeCluster + file->clusterSize, lastBlock(file));
  if (end > file->writeCluster &&
      !ioWritePlainBlocks(file, file->writeBuffer, file->writeCluster, (end - file->writeCluster) * IOBlockSize,
                          locked))
    return false;
  file->writeDirty = false;
  return true;
}

// Reads a cluster into buffer, cut at the file's last block, zeros after.
bool readCluster(IOFile* file, uint8_t* buffer, uint64_t cluster, bool locked) {
  const uint64_t bytes = clusterBytes(file);
  const uint64_t end = std::min<uint64_t>(cluster + file->clusterSize, lastBlock(file));
  uint64_t got = end > cluster ? (end - cluster) * IOBlockSize : 0;
  if (got && !ioReadPlainBlocks(file, buffer, cluster, got, locked)) return false;
  std::memset(buffer + got, 0, bytes - got);
  return true;
}

// Reads length bytes from block first, taking the write buffer's cluster
// from the buffer and never from the device: a dirty cluster whose write
// failed may be mapped to blocks the device never received, and its
// newest copy is the buffer's in any case.
bool readAroundWriteCluster(IOFile* file, uint8_t* out, uint64_t first, uint64_t length, bool locked) {
  const uint64_t c = file->writeCluster, end = first + blockCountForSize(length);
  if (c == IONilCluster || c + file->clusterSize <= first || c >= end)
    return ioReadPlainBlocks(file, out, first, length, locked);
  // The write buffer holds whole clusters and reads start on one.
  const uint64_t before = (c - first) * IOBlockSize, bytes = clusterBytes(file);
  if (before && !ioReadPlainBlocks(file, out, first, before, locked)) return false;
  const uint64_t taken = std::min(bytes, length - before);
  std::memcpy(out + before, file->writeBuffer, taken);
  return before + taken == length ||
         ioReadPlainBlocks(file, out + before + taken, c + file->clusterSize, length - before - taken, locked);
}

}  // namespace

bool ioReadPlainBlocks(IOFile* file, void* destination, uint64_t first, uint64_t length, bool locked) {
  auto* out = static_cast<uint8_t*>(destination);
  IOSystem* system = file->system;
  uint64_t done = 0, block = first;
  while (done < length) {
    IOBlockIndex start;
    if (!ioBlockIndexOf(file, block, locked, &start)) return false;
    uint64_t blocks = 1;
    if (!isNilIndex(start)) {
      IOBlockIndex next;
      while (length - done > blocks * IOBlockSize) {
        if (!ioBlockIndexOf(file, block + blocks, locked, &next)) return false;
        if (isNilIndex(next) || stripIndex(next) != stripIndex(start) + blocks) break;
        ++blocks;
      }
    }
    const uint64_t bytes = std::min<uint64_t>(blocks * IOBlockSize, length - done);
    const uint64_t whole = bytes & ~uint64_t(IOBlockSize - 1);
    if (isNilIndex(start)) {
      std::memset(out + done, 0, bytes);  // never mapped: reads as zeros
    } else {
      // The map of a damaged database may name blocks no device holds.
      auto unreadable = [&] {
        ioMarkDamaged(system, "block " + std::to_string(stripIndex(start)) + " of file " +
                                  std::to_string(file->number) + " cannot be read");
        return false;
      };
      if (whole && IODriverRead(system->driver, out + done, whole, stripIndex(start)) != 1) return unreadable();
      if (bytes > whole) {
        uint8_t tail[IOBlockSize];
        if (IODriverRead(system->driver, tail, IOBlockSize, stripIndex(start) + whole / IOBlockSize) != 1)
          return unreadable();
        if (file->readCipher)
          cipherBlocks(file->readCipher, file->number, block + whole / IOBlockSize, tail, tail, IOBlockSize, false);
        std::memcpy(out + done + whole, tail, bytes - whole);
      }
      if (file->readCipher && whole) cipherBlocks(file->readCipher, file->number, block, out + done, out + done, whole, false);
    }
    done += bytes;
    block += blocks;
  }
  return true;
}

bool ioWritePlainBlocks(IOFile* file, const void* source, uint64_t first, uint64_t length, bool locked) {
  IOSystem* system = file->system;
  const uint64_t blocks = blockCountForSize(length);
  // Whole blocks always reach the device; a short tail is padded with zeros.
  std::unique_ptr<uint8_t[]> copy;
  const uint8_t* data = static_cast<const uint8_t*>(source);
  if (file->writeCipher || length % IOBlockSize) {
    copy.reset(new uint8_t[blocks * IOBlockSize]());
    std::memcpy(copy.get(), source, length);
    if (file->writeCipher)
      cipherBlocks(file->writeCipher, file->number, first, copy.get(), copy.get(), blocks * IOBlockSize, true);
    data = copy.get();
  }
  system->changed = true;
  file->changed = true;
  const uint64_t end = first + blocks;

  uint64_t k = first;
  // Blocks past the committed ones are the transaction's own, written in
  // place. So is a block of the descriptor file (written under the system
  // mutex, in no transaction) allocated since the last description image
  // was cut: nothing durable and no snapshot names it, and another copy
  // would only be freed by the next commit's.
  const bool own = first >= file->committedBlocks;
  const bool born = !own && locked && file == system->descriptorFile;
  if (own || born) {
    while (k < end) {
      IOBlockIndex start;
      if (!ioBlockIndexOf(file, k, locked, &start)) return false;
      if (isNilIndex(start)) break;
      uint64_t run = 1;
      IOBlockIndex next;
      while (k + run < end) {
        if (!ioBlockIndexOf(file, k + run, locked, &next)) return false;
        if (isNilIndex(next) || stripIndex(next) != stripIndex(start) + run) break;
        ++run;
      }
      if (born && !ioBornWhole(system, start, run)) break;
      if (!driverWrite(file, data + (k - first) * IOBlockSize, run * IOBlockSize, start)) return false;
      k += run;
    }
  }
  if (k == end) return true;

  const uint64_t oldMapped = file->mappedBlocks;
  uint64_t target = end;
  if (end > file->mappedBlocks) {
    file->mappedBlocks = ioMappedBlockCount(end * IOBlockSize);
    target = file->mappedBlocks;
  }
  // The data block before k, for the new blocks to follow it on the device.
  IOBlockIndex after = IONilIndex;
  if (k > 0 && !ioBlockIndexOf(file, k - 1, locked, &after)) {
    file->mappedBlocks = oldMapped;
    return false;
  }
  if (!isNilIndex(after)) after += 1;
  while (k < target) {
    uint64_t got = 0;
    // Only a file growing at its end takes runs longer than the write.
    const IOBlockIndex run = ioFileAllocateAppend(file, target - k, k >= oldMapped ? k : 0, after, locked, &got);
    if (isNilIndex(run)) {
      file->mappedBlocks = oldMapped;
      return false;
    }
    // Written before mapped: a write the device refuses leaves the map
    // naming only blocks that hold bytes, so a later read in the same
    // transaction never meets a block that never reached the device (its
    // run, in the rollback list, goes back with the rollback).
    if (k < end &&
        !driverWrite(file, data + (k - first) * IOBlockSize, (std::min(end, k + got) - k) * IOBlockSize, run))
      return false;
    if (!ioSetAccess(file, k, run, got, locked, nullptr)) return false;
    k += got;
    after = run + got;
  }
  return true;
}

// Clusters the read buffer has room for.
uint32_t readAheadClusters(const IOFile* file) {
  const uint64_t n = kIOReadAheadBytes / clusterBytes(file);
  return n > 1 ? uint32_t(n) : 1;
}

void ioDropReadClusters(IOFile* file, uint64_t first, uint64_t end) {
  if (file->readCluster == IONilCluster) return;
  const uint64_t held = file->readCluster + uint64_t(file->readSpan) * file->clusterSize;
  if (file->readCluster < end && first < held) file->readCluster = IONilCluster;
}

bool ioBufferedRead(IOFile* file, void* destination, uint64_t cluster, uint32_t offset, uint32_t length,
                    bool locked) {
  if (cluster == file->writeCluster) {
    std::memcpy(destination, file->writeBuffer + offset, length);
    return true;
  }
  const uint64_t bytes = clusterBytes(file);
  const uint64_t held = file->readCluster == IONilCluster
                            ? 0
                            : file->readCluster + uint64_t(file->readSpan) * file->clusterSize;
  if (file->readCluster == IONilCluster || cluster < file->readCluster || cluster >= held) {
    // The third fill in file order and every one after it fill the whole
    // buffer (a row read across two clusters is no scan).
    file->readRun = cluster == file->readNext ? file->readRun + 1 : 0;
    uint64_t span = file->readRun >= 2 ? readAheadClusters(file) : 1;
    const uint64_t last = lastBlock(file);
    while (span > 1 && cluster + (span - 1) * file->clusterSize >= last) --span;
    file->readCluster = IONilCluster;
    // A file read at random keeps a one-cluster buffer.
    if (!file->readBuffer || file->readRoom < span) {
      delete[] file->readBuffer;
      file->readBuffer = new uint8_t[bytes * span];
      file->readRoom = uint32_t(span);
    }
    const uint64_t end = std::min<uint64_t>(cluster + span * file->clusterSize, last);
    const uint64_t got = end > cluster ? (end - cluster) * IOBlockSize : 0;
    if (got && !readAroundWriteCluster(file, file->readBuffer, cluster, got, locked)) return false;
    std::memset(file->readBuffer + got, 0, span * bytes - got);
    file->readCluster = cluster;
    file->readSpan = uint32_t(span);
    file->readNext = cluster + span * file->clusterSize;
  }
  std::memcpy(destination, file->readBuffer + (cluster - file->readCluster) * IOBlockSize + offset, length);
  return true;
}

bool ioBufferedWrite(IOFile* file, const void* source, uint64_t cluster, uint32_t offset, uint32_t length,
                     bool locked) {
  if (!file->writeBuffer) {
    file->writeBuffer = new uint8_t[clusterBytes(file)];
    file->writeCluster = IONilCluster;
    file->writeDirty = false;
  }
  // The read buffer's copy of this cluster would be older than the file.
  const bool held = file->readCluster != IONilCluster && cluster >= file->readCluster &&
                    cluster < file->readCluster + uint64_t(file->readSpan) * file->clusterSize;
  if (cluster != file->writeCluster) {
    if (file->writeDirty && !writeBufferedCluster(file, locked)) return false;
    file->writeCluster = IONilCluster;
    if (held) {
      std::memcpy(file->writeBuffer, file->readBuffer + (cluster - file->readCluster) * IOBlockSize,
                  clusterBytes(file));
    } else if (cluster < lastBlock(file) && (offset != 0 || length != clusterBytes(file))) {
      // Only a write of part of the cluster needs the rest of it.
      if (!readCluster(file, file->writeBuffer, cluster, locked)) return false;
    } else {
      std::memset(file->writeBuffer, 0, clusterBytes(file));
    }
    file->writeCluster = cluster;
  }
  if (held) file->readCluster = IONilCluster;
  std::memcpy(file->writeBuffer + offset, source, length);
  file->writeDirty = true;
  const uint64_t end = cluster * IOBlockSize + offset + length;
  if (end > file->size) file->size = end;
  return true;
}

bool ioDropWriteCluster(IOFile* file, bool locked) {
  if (file->writeDirty && !writeBufferedCluster(file, locked)) return false;
  file->writeDirty = false;
  return true;
}

bool ioReadPlainFile(IOFile* file, void* destination, uint64_t position, uint64_t length, bool locked) {
  auto* out = static_cast<uint8_t*>(destination);
  if (length == 0) return true;
  const uint64_t c = clusterBytes(file);
  const uint64_t o = position % c;
  if (o + length <= c)
    return ioBufferedRead(file, out, position / c * file->clusterSize, uint32_t(o), uint32_t(length), locked);
  const uint64_t head = (c - o) % c;
  if (head && !ioBufferedRead(file, out, position / c * file->clusterSize, uint32_t(o), uint32_t(head), locked))
    return false;
  const uint64_t middle = (length - head) / c * c;
  const uint64_t firstBlock = (position + head) / IOBlockSize;
  if (middle) {
    if (!readAroundWriteCluster(file, out + head, firstBlock, middle, locked)) return false;
  }
  const uint64_t tail = length - head - middle;
  if (tail) {
    const uint64_t at = position + head + middle;
    if (!ioBufferedRead(file, out + head + middle, at / c * file->clusterSize, 0, uint32_t(tail), locked))
      return false;
  }
  return true;
}

bool ioWritePlainFile(IOFile* file, const void* source, uint64_t position, uint64_t length, bool locked) {
  auto* in = static_cast<const uint8_t*>(source);
  if (length == 0) return true;
  const uint64_t c = clusterBytes(file);
  const uint64_t o = position % c;
  if (o + length <= c)
    return ioBufferedWrite(file, in, position / c * file->clusterSize, uint32_t(o), uint32_t(length), locked);
  const uint64_t head = (c - o) % c;
  if (head && !ioBufferedWrite(file, in, position / c * file->clusterSize, uint32_t(o), uint32_t(head), locked))
    return false;
  const uint64_t middle = (length - head) / c * c;
  if (middle) {
    if (!ioDropWriteCluster(file, locked)) return false;
    const uint64_t firstBlock = (position + head) / IOBlockSize;
    const uint64_t endBlock = firstBlock + middle / IOBlockSize;
    if (!ioWritePlainBlocks(file, in + head, firstBlock, middle, locked)) return false;
    // No buffer keeps an older copy of a cluster the write covered.
    if (file->writeCluster != IONilCluster && file->writeCluster >= firstBlock && file->writeCluster < endBlock)
      file->writeCluster = IONilCluster;
    ioDropReadClusters(file, firstBlock, endBlock);
    if (position + head + middle > file->size) file->size = position + head + middle;
  }
  const uint64_t tail = length - head - middle;
  if (tail) {
    const uint64_t at = position + head + middle;
    if (!ioBufferedWrite(file, in + head + middle, at / c * file->clusterSize, 0, uint32_t(tail), locked))
      return false;
  }
  return true;
}

void ioHintPlainFile(IOFile* file, uint64_t first, uint64_t length) {
  IOSystem* system = file->system;
  uint64_t block = first / file->clusterSize * file->clusterSize;
  const uint64_t end = std::min<uint64_t>(first + blockCountForSize(length), lastBlock(file));
  KSMutexGuard guard(system->mutex);
  while (block < end) {
    if (file->writeCluster != IONilCluster && block == file->writeCluster) {
      block += file->clusterSize;
      continue;
    }
    IOBlockIndex start;
    if (!ioBlockIndexOf(file, block, true, &start)) return;
    uint64_t run = 1;
    if (!isNilIndex(start)) {
      IOBlockIndex next;
      while (block + run < end && block + run != file->writeCluster) {
        if (!ioBlockIndexOf(file, block + run, true, &next)) return;
        if (isNilIndex(next) || stripIndex(next) != stripIndex(start) + run) break;
        ++run;
      }
      IODriverHint(system->driver, run * IOBlockSize, stripIndex(start));
    }
    block += run;
  }
}

bool ioFlushAccess(IOFile* file, bool locked, IOBlockIndex* root) {
  IOSystem* system = file->system;
  if (file->mappedBlocks == 0) {
    if (!ioFileFree(file, file->root, locked)) return false;
    file->root = IONilIndex;
    *root = IONilIndex;
    return true;
  }
  if (file->mappedBlocks == 1) {
    // The old root is the level-0 map block alone; as an access index it
    // would free the single live data block with it.
    if (!isNilIndex(file->root)) {
      IODriverForgetDescr(system->driver, stripIndex(makeDataIndex(file->root)));
      if (!ioFileFree(file, makeDataIndex(file->root), locked)) return false;
    }
    if (!file->levels[0] || file->levels[0]->key != 0) {
      if (!ioLoadAccess(file, 0, 0, locked)) return false;
    }
    *root = file->levels[0]->entries[0];
    file->root = IONilIndex;
    return true;
  }
  if (!ioWriteMapLevels(file, locked)) return false;
  *root = file->root;
  return true;
}

namespace {

bool truncateLevel(IOFile* file, int v, uint64_t last) {
  IOMapLevel* level = file->levels[v];
  for (uint64_t slot = (last & 63) + 1; slot < 64 && !isNilIndex(level->entries[slot]); ++slot) {
    if (!ioPutForTransaction(file->system, file->transaction, level->entries[slot], 1)) return false;
    level->entries[slot] = IONilIndex;
    level->dirty = true;
  }
  if (v + 1 < file->depth && !truncateLevel(file, v + 1, last >> 6)) return false;
  if (last == 0 && v != 0 && v == file->depth - 1) {
    if (!isNilIndex(file->root)) {
      IODriverForgetDescr(file->system->driver, stripIndex(makeDataIndex(file->root)));
      if (!ioPutForTransaction(file->system, file->transaction, makeDataIndex(file->root), 1)) return false;
    }
    file->root = level->entries[0];
    delete level;
    file->levels[v] = nullptr;
    file->depth--;
  }
  return true;
}

}  // namespace

bool ioTruncateAccess(IOFile* file, int level, uint64_t last) {
  KSMutexGuard guard(file->system->mutex);
  file->changed = true;
  return truncateLevel(file, level, last);
}

bool ioFlushPlainFile(IOFile* file, IOFileDescr* descr, bool locked, bool* changed) {
  if (!ioDropWriteCluster(file, locked)) return false;
  if (!ioReleaseAppendRun(file, locked)) return false;
  IOBlockIndex root;
  if (!ioFlushAccess(file, locked, &root)) return false;
  descr->size = file->size;
  descr->depth = file->depth;
  descr->root = root;
  file->clusterSize = file->requestedClusterSize;
  descr->pageBlocks = uint16_t(file->clusterSize);
  if (file->readBuffer) {
    delete[] file->readBuffer;
    file->readBuffer = nullptr;
  }
  if (file->writeBuffer) {
    delete[] file->writeBuffer;
    file->writeBuffer = nullptr;
  }
  file->readCluster = file->writeCluster = IONilCluster;
  // Blocks a cut left mapped past the size are still read by older versions.
  file->committedBlocks = file->mappedBlocks;
  *changed = file->changed;
  file->changed = false;
  return true;
}
