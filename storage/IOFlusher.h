// The flusher: one thread per database open for writing that gives the
// blocks of the system free list back to their partitions, a bounded turn
// at a time, so that commits and readers get the system mutex in between.
//
// States (IOSystem flags, flusher mutex):
//   stopped  -> running, working         ioStartFlusher (the open, mode 2)
//   working  -> idle                     a turn found nothing to do
//   idle     -> working                  ioWakeFlusher (a description written),
//                                        IOWaitFlusherIdle
//   running  -> stopped                  ioStopFlusher (the last release)
// While a backup or a description's shared sync holds it (freeingHolds),
// a turn gives nothing back.
//
// A turn (ioFreePendingBlock, IOStorage.h) takes a list root off the free
// list into flusherWork (system mutex), frees data blocks into their
// partitions at once, and enters the list pages it has read into the freed
// list, since the description in force may still name them: with no page
// for that list they are kept (ioPutOrKeep). It may take the reserve of
// partition 0, never what a commit under way claimed. A list that names
// blocks outside the database, a block already free or a page that cannot
// be read marks the database damaged, and the rest of the work is dropped
// (a leak, never a block handed out twice).
//
// Locks: the system mutex, then the flusher mutex.
#pragma once

struct IOSystem;

void ioStartFlusher(IOSystem* system);
// Waits until the thread has ended.
void ioStopFlusher(IOSystem* system);
// After a description was written: its freed blocks may go back.
void ioWakeFlusher(IOSystem* system);
// The same with the flusher mutex held.
void ioWakeFlusherHeld(IOSystem* system);
