/*
 * Keeps runs of blocks in two ordered maps, one per budget, with one mutex over both. A device
 * transfer takes the mutex twice: first to put down a placeholder under a new ticket, then, with
 * the bytes moved, to fill it if the ticket still matches. Dropping a run is thus also how a write
 * cancels a fill under way. Fills past a budget push out the earliest filled runs; buffers and map
 * nodes of dropped runs are set aside for later ones.
 */
#include "IOBlockKeep.h"

#include <cstring>
#include <iterator>

namespace {

constexpr size_t kSpareNodes = 64;

// Whole blocks only, 512 to 8192 bytes: a run's length is later rebuilt from its block count, so
// 700 bytes would come back as 1024.
bool keepable(uint64_t length) {
  return length > 0 && length % IOBlockSize == 0 && length / IOBlockSize <= kIOKeepRunBlocks;
}

}  // namespace

bool IOBlockKeep::read(void* destination, uint64_t length, IOBlockIndex index, uint64_t* ticket) {
  if (ticket) *ticket = 0;
  const uint64_t first = stripIndex(index), end = first + blockCountForSize(length);
  std::lock_guard<std::mutex> guard(mutex_);
  for (Runs& runs : runs_) {
    auto at = firstOverlapping(runs, first);
    if (at != runs.end() && at->second.bytes && at->first <= first && at->first + at->second.blocks >= end) {
      // Kept blocks 100 to 107 answer a read of 1024 bytes at 102: end is 104 and the copy starts
      // 1024 bytes in.
      std::memcpy(destination, at->second.bytes.get() + (first - at->first) * IOBlockSize, length);
      ++hits_;
      return true;
    }
  }
  // Runs the read overlaps give way to it, unless a transfer is under way
  // there.
  if (!ticket || !keepable(length) || anyPending(first, end)) return false;
  // Only filled runs that cover part of the range can be left here; they must go because no two
  // runs may overlap, in either map.
  dropOverlapping(first, end);
  *ticket = ++nextTicket_;
  place(runs_[0], first, end - first, *ticket);
  return false;
}

uint64_t IOBlockKeep::beginWrite(uint64_t length, IOBlockIndex index, bool keep, bool listPage) {
  std::lock_guard<std::mutex> guard(mutex_);
  return beginWriteHeld(length, index, keep, listPage);
}

void IOBlockKeep::endTransfer(uint64_t ticket, IOBlockIndex index, const void* bytes, bool succeeded) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  endTransferHeld(ticket, index, bytes, succeeded);
}

void IOBlockKeep::beginWrites(Write* writes, size_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (size_t i = 0; i < count; ++i)
    writes[i].ticket = beginWriteHeld(writes[i].length, writes[i].index, writes[i].keep, writes[i].listPage);
}

void IOBlockKeep::endWrites(const Write* writes, size_t count, bool succeeded) {
  size_t first = 0;
  while (first < count && writes[first].ticket == 0) ++first;
  if (first == count) return;
  std::lock_guard<std::mutex> guard(mutex_);
  for (size_t i = first; i < count; ++i)
    if (writes[i].ticket) endTransferHeld(writes[i].ticket, writes[i].index, writes[i].bytes, succeeded);
}

uint64_t IOBlockKeep::beginWriteHeld(uint64_t length, IOBlockIndex index, bool keep, bool listPage) {
  const uint64_t first = stripIndex(index), end = first + blockCountForSize(length);
  // Comes before the test of keep: a write that is not kept still makes the old copies wrong.
  dropOverlapping(first, end);
  if (!keep || !keepable(length)) return 0;
  Runs& runs = runs_[listPage ? 1 : 0];
  place(runs, first, end - first, ++nextTicket_);
  return nextTicket_;
}

void IOBlockKeep::endTransferHeld(uint64_t ticket, IOBlockIndex index, const void* bytes, bool succeeded) {
  const uint64_t first = stripIndex(index);
  for (int b = 0; b < 2; ++b) {
    Runs& runs = runs_[b];
    auto at = runs.find(first);
    // Another ticket here means a later transfer has placed its own run at the same block; that
    // run is left for its owner to fill.
    if (at == runs.end() || at->second.ticket != ticket || at->second.bytes) continue;
    if (!succeeded) {
      runs.erase(at);
      return;
    }
    const uint64_t length = at->second.blocks * IOBlockSize;
    at->second.bytes = takeBuffer(at->second.blocks);
    std::memcpy(at->second.bytes.get(), bytes, length);
    held_[b] += length;
    ++filled_[b];
    auto& fills = fills_[b];
    fills.emplace_back(first, ticket);
    // With 128 KiB and runs of 16 blocks, 8 KiB each, the 17th fill pushes out the first. The new
    // run is itself in the queue and goes too if it alone exceeds the budget, so at must not be
    // used after this loop.
    while (held_[b] > budget_[b] && !fills.empty()) {
      const auto [oldFirst, oldTicket] = fills.front();
      fills.pop_front();
      auto old = runs.find(oldFirst);
      // A run dropped and filled again at the same block has a new ticket, so its older entry does
      // not evict it.
      if (old != runs.end() && old->second.ticket == oldTicket) erase(b, old);
    }
    // Runs dropped by writes leave their entries behind.
    if (fills.size() > 4 * filled_[b] + 64)
      std::erase_if(fills, [&](const std::pair<uint64_t, uint64_t>& fill) {
        auto run = runs.find(fill.first);
        return run == runs.end() || run->second.ticket != fill.second;
      });
    return;
  }
}

void IOBlockKeep::drop(uint64_t length, IOBlockIndex index) {
  const uint64_t first = stripIndex(index);
  std::lock_guard<std::mutex> guard(mutex_);
  dropOverlapping(first, first + blockCountForSize(length));
}

// Placeholders go too, so transfers under way find nothing to fill; nextTicket_ runs on so that
// their tickets cannot match a later run.
void IOBlockKeep::dropAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (int b = 0; b < 2; ++b) {
    runs_[b].clear();
    fills_[b].clear();
    held_[b] = filled_[b] = 0;
  }
  for (auto& spares : spare_) spares.clear();
  spareBytes_ = 0;
  spareNodes_.clear();
}

uint64_t IOBlockKeep::hits() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return hits_;
}

uint64_t IOBlockKeep::keptRuns() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return filled_[0] + filled_[1];
}

// The first run ending after first; runs never overlap, so only the last
// one beginning at or before first can reach into a range that begins there.
IOBlockKeep::Runs::iterator IOBlockKeep::firstOverlapping(Runs& runs, uint64_t first) {
  auto at = runs.upper_bound(first);
  if (at == runs.begin()) return at;
  auto before = std::prev(at);
  return before->first + before->second.blocks > first ? before : at;
}

void IOBlockKeep::dropOverlapping(uint64_t first, uint64_t end) {
  for (int b = 0; b < 2; ++b)
    for (auto at = firstOverlapping(runs_[b], first); at != runs_[b].end() && at->first < end;) at = erase(b, at);
}

bool IOBlockKeep::anyPending(uint64_t first, uint64_t end) {
  for (Runs& runs : runs_)
    for (auto at = firstOverlapping(runs, first); at != runs.end() && at->first < end; ++at)
      if (!at->second.bytes) return true;
  return false;
}

std::unique_ptr<uint8_t[]> IOBlockKeep::takeBuffer(uint64_t blocks) {
  auto& spares = spare_[blocks];
  if (spares.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[blocks * IOBlockSize]);
  std::unique_ptr<uint8_t[]> buffer = std::move(spares.back());
  spares.pop_back();
  spareBytes_ -= blocks * IOBlockSize;
  return buffer;
}

IOBlockKeep::Runs::iterator IOBlockKeep::erase(int budget, Runs::iterator at) {
  if (at->second.bytes) {
    const uint64_t bytes = at->second.blocks * IOBlockSize;
    held_[budget] -= bytes;
    --filled_[budget];
    // Dropped buffers of both budgets share this one limit, half the shared budget; past it the
    // buffer is freed below.
    if (spareBytes_ + bytes <= budget_[0] / 2) {
      spare_[at->second.blocks].push_back(std::move(at->second.bytes));
      spareBytes_ += bytes;
    }
  }
  // Taken first, since extract and erase both make at invalid.
  const auto next = std::next(at);
  at->second.bytes.reset();  // a spare node holds no bytes outside the budget
  if (spareNodes_.size() < kSpareNodes) spareNodes_.push_back(runs_[budget].extract(at));
  else runs_[budget].erase(at);
  return next;
}

// The caller has dropped what overlaps: emplace and insert would leave a run already at first in
// place and the new ticket unrecorded.
void IOBlockKeep::place(Runs& runs, uint64_t first, uint64_t blocks, uint64_t ticket) {
  if (spareNodes_.empty()) {
    runs.emplace(first, Run{blocks, ticket, nullptr});
    return;
  }
  Runs::node_type node = std::move(spareNodes_.back());
  spareNodes_.pop_back();
  node.key() = first;
  node.mapped() = Run{blocks, ticket, nullptr};
  runs.insert(std::move(node));
}
