// What a database file names, checked before the open, the flusher or a
// reader follows it. A database file is outside input: a block index taken
// from it must name a partition the database has and lie inside it, a list
// must have the shape its writers give it, and free space must not overlap.
//
// A damage found while opening refuses the open ("Database <path> is
// damaged: <what>"). One found later (the flusher on a list, a reader on a
// page) marks the open database damaged: the first damage is logged with
// the same text and kept, later commits are refused with it (errno EIO),
// readers and the process go on.
//
// Locks: the checks expect the system mutex held, or the open before the
// system is shared; marking a damage takes no lock and may come from any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "IOBlockIndex.h"
#include "IODriver.h"

struct IOSystem;

// count blocks from the index (access flag and size code ignored) lie in a
// partition the driver defines, and the index is none of the superblock's blocks.
// written: every write is on the device (the open), so the blocks must also
// lie inside a plain device file's length. Takes only the driver's table lock.
bool ioBlockInPartition(IOSystem* system, IOBlockIndex index, uint64_t count, bool written = false);
// The description, the descriptor file's descriptor and the partitions'
// free space of a system just loaded; false with what is wrong in *why.
bool ioCheckOpenedSystem(IOSystem* system, std::string* why);
// The lists of new and of free file descriptors: linked both ways from
// head to tail, members in range and readable, no cycle, free ones free.
// False with what is wrong in *why. Expects the system mutex held.
bool ioCheckFileLists(IOSystem* system, std::string* why);
// A file's descriptor, before a file object is made from it: a known
// organisation, a map (plain) or tree (B-tree) whose depth covers its size
// and whose root lies in the database, a value that fits a page. False with
// what is wrong in *why.
struct IOFileDescr;
bool ioCheckFileDescr(IOSystem* system, const IOFileDescr& descr, std::string* why);
// Marks the open database damaged (the first damage is kept and logged).
void ioMarkDamaged(IOSystem* system, const std::string& what);
// "Database <path> is damaged: <what>", empty while it is not.
std::string ioDamageMessage(IOSystem* system);
// After a change of a file that failed: when the database is damaged (a
// block the change had to read was unreadable), owner fails as on a
// refused device write (EIO), so that its caller goes on to a refused
// commit instead of meeting a failure it cannot explain. Always false.
struct IOTransaction;
bool ioRefuseOnDamage(IOSystem* system, IOTransaction* owner);

// Writes through the driver. A write the device refuses (a full file
// system, a file-size limit, an I/O error) before owner's commit begins its
// file steps is owner's failure: owner is marked diskFull with the error
// (it rolls back; "disk full" for ENOSPC/EFBIG, a refused commit for other
// errors) and the answer is false with errno set; the database goes on.
// Without an owner, or once owner is closing, nothing can turn back: the
// database fails (ioWriteFailed) and the answer is true, since whatever
// the write was part of is never made durable.
// While the calling thread gathers for owner (ioBeginGather) and owner is
// not closing, the write is gathered instead (answer true) and its refusal
// comes with ioEndGather; other threads' writes for owner are not, nor is
// a write with mayGather false.
bool ioDeviceWrite(IOSystem* system, IOTransaction* owner, const void* source, uint64_t length, IOBlockIndex index,
                   IODeviceWrite kind = IODeviceWrite::Plain, bool mayGather = true);
// Gathers owner's own writes (IODriver.h, gathered writes) made on the
// calling thread until ioEndGather on that thread, which sends them: false
// when the device refused one, which is then owner's failure as
// ioDeviceWrite makes it (owner marked diskFull with the error, errno set).
// Writes without an owner, or another owner's, are never in it (those
// without one only in a system gather, below): their refusal fails the
// database as before. The gather is found through the
// thread alone, never through owner, so no other thread can add to it;
// whoever else may read what it holds is kept off by the caller (a commit
// gathers one file at a time under that file's mutex; the tables' writes
// gathered ahead of it, under the mutexes of the tables it commits).
void ioBeginGather(IOSystem* system, IOTransaction* owner);
bool ioEndGather(IOSystem* system, IOTransaction* owner);
// Whether the calling thread gathers at all, and whether owner's writes.
bool ioGathering();
bool ioGathersFor(IOTransaction* owner);
// Sends the calling thread's gather unless it is keep's (or none is open),
// as its own end would: a refusal is its owner's failure.
void ioSendOtherGather(IOSystem* system, IOTransaction* keep);
// The same for the system's own writes (no owner) of a version write, made
// on the calling thread under the system mutex until ioEndSystemGather,
// which sends them before that mutex is given back; a refusal fails the
// database (ioWriteFailed), as a refused system write does. False, and
// nothing gathered, when the thread gathers already.
bool ioBeginSystemGather(IOSystem* system);
void ioEndSystemGather(IOSystem* system);
// A write (or the commit log's sync) failed where the state in memory has
// gone past the files: the first failure is kept and logged, the database
// marked damaged, and no description is written from then on, so the files
// keep the last durable commit; commits are refused (errno EIO; the one
// under way with the failure's own, iodWriteFailure) until the database is
// opened again. Readers go on. Any thread.
void ioWriteFailed(IOSystem* system, int error, const char* what);
// errno for a commit the failure stopped: iodWriteFailure of the error kept.
int ioWriteFailureErrno(IOSystem* system);
