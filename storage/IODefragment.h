// Two maintenance operations on an open database while it serves other
// work: the disk-zone check moves every block of a plain file that lies
// outside its file's disk zone into the zone, and defragmentation rewrites
// scattered runs of a plain file's blocks into one contiguous run per step.
//
// Both work in steps, each in a storage transaction of its own committed at
// once, and after each step take turns with the flusher (the step's freed
// blocks go back before the next step allocates). A step holds its file
// only for the step and lets go of the file's mutex while it copies data.
// The copy is made before the map points at it and the old blocks are
// freed only with the commit, so a crash at any point leaves the file as
// one of its committed versions.
//
// Counters (IOSystem: running defragmentations, utility steps running,
// active utilities) are guarded by the flusher mutex. Driver failures while
// copying are fatal ("Driver call failed"); a zone without room ends the
// work on that file with its earlier steps committed.
#pragma once

#include <cstdint>

#include "IOSystem.h"

struct IOZoneCheckRecord {
  IOSystem* system;
  int32_t verbose;
  uint32_t fileNumber;  // UINT32_MAX: all files
  uint32_t step;        // blocks per step (the server passes 64)
  int32_t transactional;
  volatile int32_t* stop;
  uint64_t filesChecked;
  uint64_t blocksMoved;
};

struct IODefragRecord {
  IOSystem* system;
  int32_t limit;  // defragmentations at once, this one included
  int32_t verbose;
  uint32_t fileNumber;  // UINT32_MAX: all files
  uint32_t step;        // blocks per step (the server passes 2048)
  uint32_t threshold;   // scatter percentage that rewrites a step (the server passes 10)
  volatile int32_t* stop;
  uint64_t filesDefragmented;
  uint64_t blocksMoved;
};

void IOCheckDiskZone(IOZoneCheckRecord* record, char** message);
void IODefragment(IODefragRecord* record, char** message);
// Blocks moved in the record's file, or -1 (no such file, or it could not
// be connected: "Cannot connect file").
int64_t IOCheckDiskZoneFilename(IOSystem* system, IOZoneCheckRecord* record, char** message);
// Blocks moved, or -1 when the zone could not give the blocks. Not
// transactional: the caller's transaction holds the file.
int64_t ioMoveBlocksToZone(IOFile* file, IOZoneCheckRecord* record);
// Moves a file the caller's transaction holds into its zone: a plain file
// in one pass, a B-tree file page by page. Blocks moved; -1 for a null file
// or when the zone could not give the blocks.
int64_t ioMoveFileToZone(IOFile* file);
int64_t ioDefragmentFile(IOFile* file, IODefragRecord* record);
