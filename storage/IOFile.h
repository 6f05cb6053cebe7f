// File objects, their descriptors and the file map of a plain file.
//
// An IOFile shows one file as one version sees it; its state comes from the
// 128-byte descriptor (file number n at byte n * 128 of the descriptor
// file) and goes back there at commit. A plain file's map is a tree of
// access blocks (64 indexes each) of which one block per level is current:
// level 0 blocks map file blocks to data blocks, higher levels map to the
// blocks of the level below. A map block is never changed on disk: a dirty
// level is written to a new block and the old one is freed through the
// connected transaction's commit list (the system's freed list for a file
// connected to none, such as the descriptor file).
//
// Blocks that stop being current stay in memory, clean, as parked blocks
// (at most 4096 a level, about 2 MB), so that reads at random translate
// without reading the map again; a look-up reads a parked block in place.
// Only the current block of a level changes, with its parent current
// above it. A rollback or reload from the descriptor, a cut
// (IOSetFileSize) and ioFreeFile drop every parked block.
//
// Locks: the caller holds the file's mutex. Functions with a `locked` flag
// take the system mutex themselves around allocation and freeing unless the
// flag says the caller holds it. ioNewDescr, ioNewDescrWithNumber and
// ioFreeNewFileList expect the system mutex held; IOSetFileSize takes the
// file's mutex.
//
// Full disk: the map and size operations answer false and mark the
// connected transaction diskFull; what was written before stays recorded in
// its lists, so rolling back frees it.
#pragma once

#include <cstdint>

#include "IOSystem.h"

// Blocks a plain file of size bytes allocates at a time, and the blocks its
// map covers.
uint32_t ioAllocationUnit(uint64_t size);
uint64_t ioMappedBlockCount(uint64_t size);

// --- File objects ----------------------------------------------------------
typedef int (*IOCompareFunction)(void* argument, const void* left, const void* right);
IOFile* ioNewFile(IOSystem* system, void* compareArgument, IOCompareFunction compare, const IOFileDescr& descr);
// A file object from a descriptor read from the database file: nullptr, the
// database marked damaged and errno EIO when the descriptor or the map
// root it names is damaged. Takes only the driver's locks.
IOFile* ioNewStoredFile(IOSystem* system, void* compareArgument, IOCompareFunction compare, const IOFileDescr& descr);
// False when the map's root block could not be read.
bool ioLoadPlainFile(IOSystem* system, IOFile* file, const IOFileDescr& descr);
// False when the map named by descr could not be loaded: the file is then
// left empty (ioEmptyLostPlainFile) for the caller to mark the damage.
bool ioRollbackPlainFile(IOSystem* system, const IOFileDescr& descr, IOFile* file);
// A file object whose stored state cannot be read back: no map, no bytes.
void ioEmptyLostPlainFile(IOFile* file);
void ioFreeFile(IOFile* file);
void ioHashFile(IOSystem* system, IOFile* file);
IOFile* ioFindHashedFile(IOSystem* system, int32_t number);
void ioUnhashFile(IOSystem* system, IOFile* file);
// Connects a file to a transaction's file list (the locked connection with
// its wait rules is the storage API's).
void ioAttachFile(IOTransaction* transaction, IOFile* file);

// --- Descriptors (system mutex held) ------------------------------------------
bool ioReadDescr(IOSystem* system, int32_t number, IOFileDescr* descr);
bool ioWriteDescr(IOSystem* system, const IOFileDescr& descr);
// False when no block was left for the descriptor file (disk full).
bool ioNewDescr(IOSystem* system, IOFileDescr* descr, uint32_t valueSize, int32_t type, uint16_t zone);
// 1 when made, 0 when that descriptor is in use or new, -1 on a full disk.
int ioNewDescrWithNumber(IOSystem* system, IOFileDescr* descr, int32_t number, uint32_t valueSize, int32_t type,
                         uint16_t zone);
// Frees the descriptors of files created by transactions that never
// committed (the new-file list), lowering their zones' file counts.
bool ioFreeNewFileList(IOSystem* system);

// --- File map --------------------------------------------------------------------
// A run of blocks in the file's zone, recorded in its transaction's
// rollback list (none for an unconnected file); IONilIndex on a full disk.
IOBlockIndex ioFileAllocate(IOFile* file, uint64_t count, bool locked);
// Blocks for an append at file block fileBlocks: up to count blocks in
// *got (count unless the run kept for the file's appends ends sooner),
// preferably right after the data block before, after (IONilIndex: none).
// The run kept past them belongs to the file's transaction; IONilIndex on a
// full disk.
IOBlockIndex ioFileAllocateAppend(IOFile* file, uint64_t count, uint64_t fileBlocks, IOBlockIndex after,
                                  bool locked, uint64_t* got);
// The file's flush: the kept run goes to the commit list. A rollback
// forgets it (the rollback list frees it).
bool ioReleaseAppendRun(IOFile* file, bool locked);
void ioForgetAppendRun(IOFile* file);
// Enters a block (or, as an access index, a subtree) to be freed: into the
// transaction's commit list, or the system's freed list when unconnected.
bool ioFileFree(IOFile* file, IOBlockIndex index, bool locked);
// ioFileFree of each, in one hold of the system mutex; nil entries are skipped.
bool ioFileFreeEach(IOFile* file, const IOBlockIndex* indexes, size_t count, bool locked);
// Makes the map block of key current at level (its parents with it),
// parking the one it replaces.
bool ioLoadAccess(IOFile* file, int level, uint64_t key, bool locked);
// Writes every changed map block, parked or current, each after the ones
// below it, and puts its new address into its parent or the root.
bool ioWriteMapLevels(IOFile* file, bool locked);
// Maps count file blocks from first to new blocks from index; the file block
// after the run in *next.
bool ioSetAccess(IOFile* file, uint64_t first, IOBlockIndex index, uint64_t count, bool locked, uint64_t* next);
// The data index of file block k, IONilIndex when unmapped.
bool ioBlockIndexOf(IOFile* file, uint64_t block, bool locked, IOBlockIndex* index);
bool IOSetFileSize(IOFile* file, uint64_t size);
