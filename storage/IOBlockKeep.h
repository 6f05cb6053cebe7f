// The driver's keep of recently moved block runs: copies of short runs
// (at most kIOKeepRunBlocks blocks) of plain files' data as the device
// holds them, keyed by their plain index, so that a run written once is
// not read from the device again (the driver fills it from writes only). A commit rewrites the clusters
// it changes at new places (copy on write), and the next storage
// transaction starts with empty file buffers: without the keep it reads
// each of those clusters straight back.
//
// Why a kept copy is never stale: the keep sits beneath the generic
// operations (IODriver.h), which every block transfer passes, and each
// write drops every kept run it overlaps before it reaches the device.
// A copy is therefore the device's bytes for as long as it is kept,
// whoever freed or reused the blocks meanwhile (a rollback, the flusher,
// defragmenting, a restore). Layout changes that move what an index names
// (a partition removed or moved, device files cut) drop the whole keep.
//
// Races: a transfer that may fill the keep first sets a placeholder for
// its run (begin), then moves the bytes outside the keep's mutex, then
// fills the placeholder (end) only if it is still there. A write that
// begins meanwhile drops any overlapping placeholder, so bytes read or
// written before a later write can never be kept after it; a read does
// not set a placeholder over another transfer's pending run.
//
// Bounded: filled runs take at most the byte budget given at creation,
// the first filled going first (a run a commit wrote is read by the next
// one that changes the cluster, which writes it elsewhere). List pages of
// blocks to free have a budget of their own (kIOKeepListBytes): the
// flusher reads each back only after the next written description, tens
// of commits later, when the clusters those commits wrote would long have
// pushed it out of the shared budget. All functions
// may be called from any thread; the keep's mutex is a leaf (nothing else
// is taken under it), so callers may hold any of the driver's or system's
// mutexes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "IOBlockIndex.h"

inline constexpr uint64_t kIOKeepRunBlocks = 16;
inline constexpr uint64_t kIOKeepBytes = uint64_t(128) << 10;
// 4,096 list pages: the pages of at least 512 batches of a few members
// each, what a description written at every 512th batch leaves to the
// flusher.
inline constexpr uint64_t kIOKeepListBytes = uint64_t(2) << 20;

class IOBlockKeep {
 public:
  explicit IOBlockKeep(uint64_t budgetBytes, uint64_t listBudgetBytes = kIOKeepListBytes)
      : budget_{budgetBytes, listBudgetBytes} {}

  // Copies the kept bytes of [index, index + length) into destination when
  // one filled run covers them. On a miss with a ticket to fill, answers in
  // it a ticket (0: do not fill) for endTransfer after the device read.
  bool read(void* destination, uint64_t length, IOBlockIndex index, uint64_t* ticket);
  // Drops every run overlapping the write; a ticket for endTransfer when
  // the bytes are to be kept and the run is short enough. A list page's
  // run counts against the list budget.
  uint64_t beginWrite(uint64_t length, IOBlockIndex index, bool keep, bool listPage = false);
  // Keeps bytes for the run begun with ticket if the transfer succeeded
  // and no write overlapped it since; else forgets the placeholder.
  void endTransfer(uint64_t ticket, IOBlockIndex index, const void* bytes, bool succeeded);
  // The pieces of one device transfer, begun and ended each under one
  // taking of the mutex: committers on several threads send runs of a
  // dozen pieces, and a taking a piece made them queue on it.
  struct Write {
    uint64_t length;
    IOBlockIndex index;
    const void* bytes;
    bool keep;
    bool listPage;
    uint64_t ticket;  // set by beginWrites
  };
  void beginWrites(Write* writes, size_t count);
  void endWrites(const Write* writes, size_t count, bool succeeded);
  // Drops every run overlapping [index, index + length).
  void drop(uint64_t length, IOBlockIndex index);
  void dropAll();

  uint64_t hits() const;
  uint64_t keptRuns() const;

 private:
  struct Run {
    uint64_t blocks;
    uint64_t ticket;
    std::unique_ptr<uint8_t[]> bytes;  // null while the transfer is under way
  };
  // By first plain index, never overlapping. A tree, not a sorted array:
  // the list pages waiting for the flusher run into thousands, and an
  // array shifted half of them at every page kept and every page the
  // budget let go. One tree per budget (0: shared, 1: list pages); no run
  // of one overlaps a run of the other.
  using Runs = std::map<uint64_t, Run>;

  uint64_t beginWriteHeld(uint64_t length, IOBlockIndex index, bool keep, bool listPage);
  void endTransferHeld(uint64_t ticket, IOBlockIndex index, const void* bytes, bool succeeded);
  std::unique_ptr<uint8_t[]> takeBuffer(uint64_t blocks);
  static Runs::iterator firstOverlapping(Runs& runs, uint64_t first);
  void dropOverlapping(uint64_t first, uint64_t end);
  Runs::iterator erase(int budget, Runs::iterator at);
  // Enters a run placeholder, in a node of a run dropped before when there is one.
  void place(Runs& runs, uint64_t first, uint64_t blocks, uint64_t ticket);
  bool anyPending(uint64_t first, uint64_t end);

  mutable std::mutex mutex_;
  // Per budget:
  const uint64_t budget_[2];
  Runs runs_[2];
  uint64_t held_[2] = {};    // bytes of filled runs
  uint64_t filled_[2] = {};  // filled runs
  // Filled runs (first, ticket) in the order they were filled; entries of
  // runs dropped since are skipped and now and then cleared out.
  std::deque<std::pair<uint64_t, uint64_t>> fills_[2];
  uint64_t nextTicket_ = 0;  // never 0 once handed out
  uint64_t hits_ = 0;
  // Buffers of dropped runs by block count, taken again by the next fills:
  // a keep that turns over at every commit allocates nothing then. They
  // hold at most half the budget besides it.
  std::vector<std::unique_ptr<uint8_t[]>> spare_[kIOKeepRunBlocks + 1];
  // Nodes of dropped runs, taken again by the next placeholders: a write
  // drops a run and places one at every commit.
  std::vector<Runs::node_type> spareNodes_;
  uint64_t spareBytes_ = 0;
};
