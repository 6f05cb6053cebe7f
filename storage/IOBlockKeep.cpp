#include "IOBlockKeep.h"

#include <algorithm>
#include <cstring>

namespace {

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
    if (at != runs.end() && at->bytes && at->first <= first && at->first + at->blocks >= end) {
      std::memcpy(destination, at->bytes.get() + (first - at->first) * IOBlockSize, length);
      ++hits_;
      return true;
    }
  }
  // Runs the read overlaps give way to it, unless a transfer is under way
  // there.
  if (!ticket || !keepable(length) || anyPending(first, end)) return false;
  dropOverlapping(first, end);
  *ticket = ++nextTicket_;
  runs_[0].insert(firstOverlapping(runs_[0], first), Run{first, end - first, *ticket, nullptr});
  return false;
}

uint64_t IOBlockKeep::beginWrite(uint64_t length, IOBlockIndex index, bool keep, bool listPage) {
  const uint64_t first = stripIndex(index), end = first + blockCountForSize(length);
  std::lock_guard<std::mutex> guard(mutex_);
  dropOverlapping(first, end);
  if (!keep || !keepable(length)) return 0;
  Runs& runs = runs_[listPage ? 1 : 0];
  runs.insert(firstOverlapping(runs, first), Run{first, end - first, ++nextTicket_, nullptr});
  return nextTicket_;
}

void IOBlockKeep::endTransfer(uint64_t ticket, IOBlockIndex index, const void* bytes, bool succeeded) {
  if (ticket == 0) return;
  const uint64_t first = stripIndex(index);
  std::lock_guard<std::mutex> guard(mutex_);
  for (int b = 0; b < 2; ++b) {
    Runs& runs = runs_[b];
    auto at = firstOverlapping(runs, first);
    if (at == runs.end() || at->first != first || at->ticket != ticket || at->bytes) continue;
    if (!succeeded) {
      runs.erase(at);
      return;
    }
    const uint64_t length = at->blocks * IOBlockSize;
    at->bytes = takeBuffer(at->blocks);
    std::memcpy(at->bytes.get(), bytes, length);
    held_[b] += length;
    ++filled_[b];
    auto& fills = fills_[b];
    fills.emplace_back(first, ticket);
    while (held_[b] > budget_[b] && !fills.empty()) {
      const auto [oldFirst, oldTicket] = fills.front();
      fills.pop_front();
      auto old = firstOverlapping(runs, oldFirst);
      if (old != runs.end() && old->first == oldFirst && old->ticket == oldTicket) erase(b, old);
    }
    // Runs dropped by writes leave their entries behind.
    if (fills.size() > 4 * filled_[b] + 64)
      std::erase_if(fills, [&](const std::pair<uint64_t, uint64_t>& fill) {
        auto run = firstOverlapping(runs, fill.first);
        return run == runs.end() || run->first != fill.first || run->ticket != fill.second;
      });
    return;
  }
}

void IOBlockKeep::drop(uint64_t length, IOBlockIndex index) {
  const uint64_t first = stripIndex(index);
  std::lock_guard<std::mutex> guard(mutex_);
  dropOverlapping(first, first + blockCountForSize(length));
}

void IOBlockKeep::dropAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (int b = 0; b < 2; ++b) {
    runs_[b].clear();
    fills_[b].clear();
    held_[b] = filled_[b] = 0;
  }
  for (auto& spares : spare_) spares.clear();
  spareBytes_ = 0;
}

uint64_t IOBlockKeep::hits() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return hits_;
}

uint64_t IOBlockKeep::keptRuns() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return filled_[0] + filled_[1];
}

// The first run ending after first; runs never overlap, so only it can
// begin before first and still reach into a range that begins there.
IOBlockKeep::Runs::iterator IOBlockKeep::firstOverlapping(Runs& runs, uint64_t first) {
  return std::upper_bound(runs.begin(), runs.end(), first,
                          [](uint64_t block, const Run& run) { return block < run.first + run.blocks; });
}

void IOBlockKeep::dropOverlapping(uint64_t first, uint64_t end) {
  for (int b = 0; b < 2; ++b)
    for (auto at = firstOverlapping(runs_[b], first); at != runs_[b].end() && at->first < end;) at = erase(b, at);
}

bool IOBlockKeep::anyPending(uint64_t first, uint64_t end) {
  for (Runs& runs : runs_)
    for (auto at = firstOverlapping(runs, first); at != runs.end() && at->first < end; ++at)
      if (!at->bytes) return true;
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
  if (at->bytes) {
    const uint64_t bytes = at->blocks * IOBlockSize;
    held_[budget] -= bytes;
    --filled_[budget];
    if (spareBytes_ + bytes <= budget_[0] / 2) {
      spare_[at->blocks].push_back(std::move(at->bytes));
      spareBytes_ += bytes;
    }
  }
  return runs_[budget].erase(at);
}
