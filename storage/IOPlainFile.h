// Byte and block access of plain files: a read buffer and a one-cluster
// write buffer that gather small transfers, direct transfers of whole clusters in
// runs of consecutive device blocks, copy-on-write, read-ahead hints, and
// the writing (ioFlushAccess) and cutting back (ioTruncateAccess) of the
// file map.
//
// Copy-on-write: blocks below the committed block count belong to the
// version readers of the last commit see and are never written in place;
// a change to them lands in new blocks and the old ones go to the commit
// list. Blocks at or above it were allocated by the connected transaction
// and are written in place.
//
// Enciphering is block by block, each block keyed by the file number and
// its own block number, so any block deciphers on its own whatever run it
// was written in.
//
// Read-ahead: the read buffer holds one cluster, or the clusters of
// kIOReadAheadBytes once reads have begun where the previous buffer fill
// ended three times in a row (a scan in file order), so such a scan costs
// one device read per run instead of one per cluster, and a random read
// that crosses into the next cluster reads no more than it did. What it holds is never older than the file:
// a fill copies the write buffer over its cluster, and every write into a
// cluster it holds (buffered, direct or by a cipher change) drops it.
//
// The caller holds the file's mutex. `locked` says whether it also holds
// the system mutex (otherwise allocation and freeing take it). Every
// operation answers false on a full disk (the connected transaction is
// marked diskFull); a dirty cluster whose write failed stays in the write
// buffer, which every read (read-ahead too) takes instead of the device's
// copy. Range checks against the size are the callers'.
#pragma once

#include <cstdint>

#include "IOSystem.h"

bool ioReadPlainBlocks(IOFile* file, void* destination, uint64_t first, uint64_t length, bool locked);
bool ioWritePlainBlocks(IOFile* file, const void* source, uint64_t first, uint64_t length, bool locked);
bool ioBufferedRead(IOFile* file, void* destination, uint64_t cluster, uint32_t offset, uint32_t length,
                    bool locked);
bool ioBufferedWrite(IOFile* file, const void* source, uint64_t cluster, uint32_t offset, uint32_t length,
                     bool locked);
bool ioReadPlainFile(IOFile* file, void* destination, uint64_t position, uint64_t length, bool locked);
bool ioWritePlainFile(IOFile* file, const void* source, uint64_t position, uint64_t length, bool locked);
void ioHintPlainFile(IOFile* file, uint64_t first, uint64_t length);
constexpr uint64_t kIOReadAheadBytes = 65536;
// Drops the read buffer when it holds any block of [first, end).
void ioDropReadClusters(IOFile* file, uint64_t first, uint64_t end);
// Writes a dirty write buffer back and marks it clean.
bool ioDropWriteCluster(IOFile* file, bool locked);
// Writes the changed map blocks; the file's new root in *root.
bool ioFlushAccess(IOFile* file, bool locked, IOBlockIndex* root);
bool ioTruncateAccess(IOFile* file, int level, uint64_t last);
// The plain part of bringing a descriptor up to date at commit: buffers
// and map written, size, depth, root and cluster size stored, the committed
// block count moved to the new size. *changed answers whether the file's
// blocks or map changed since the last flush.
bool ioFlushPlainFile(IOFile* file, IOFileDescr* descr, bool locked, bool* changed);
