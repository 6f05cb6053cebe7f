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
  auto at = firstOverlapping(first);
  if (at != runs_.end() && at->bytes && at->first <= first && at->first + at->blocks >= end) {
    std::memcpy(destination, at->bytes.get() + (first - at->first) * IOBlockSize, length);
    ++hits_;
    return true;
  }
  // Runs the read overlaps give way to it, unless a transfer is under way
  // there.
  if (!ticket || !keepable(length) || anyPending(first, end)) return false;
  dropOverlapping(first, end);
  *ticket = ++nextTicket_;
  insertPlaceholder(first, end, *ticket);
  return false;
}

uint64_t IOBlockKeep::beginWrite(uint64_t length, IOBlockIndex index, bool keep) {
  const uint64_t first = stripIndex(index), end = first + blockCountForSize(length);
  std::lock_guard<std::mutex> guard(mutex_);
  dropOverlapping(first, end);
  if (!keep || !keepable(length)) return 0;
  insertPlaceholder(first, end, ++nextTicket_);
  return nextTicket_;
}

void IOBlockKeep::endTransfer(uint64_t ticket, IOBlockIndex index, const void* bytes, bool succeeded) {
  if (ticket == 0) return;
  const uint64_t first = stripIndex(index);
  std::lock_guard<std::mutex> guard(mutex_);
  auto at = firstOverlapping(first);
  if (at == runs_.end() || at->first != first || at->ticket != ticket || at->bytes) return;
  if (!succeeded) {
    runs_.erase(at);
    return;
  }
  const uint64_t length = at->blocks * IOBlockSize;
  at->bytes = takeBuffer(at->blocks);
  std::memcpy(at->bytes.get(), bytes, length);
  held_ += length;
  ++filled_;
  fills_.emplace_back(first, ticket);
  while (held_ > budget_ && !fills_.empty()) {
    const auto [oldFirst, oldTicket] = fills_.front();
    fills_.pop_front();
    auto old = firstOverlapping(oldFirst);
    if (old != runs_.end() && old->first == oldFirst && old->ticket == oldTicket) erase(old);
  }
  // Runs dropped by writes leave their entries behind.
  if (fills_.size() > 4 * filled_ + 64)
    std::erase_if(fills_, [&](const std::pair<uint64_t, uint64_t>& fill) {
      auto run = firstOverlapping(fill.first);
      return run == runs_.end() || run->first != fill.first || run->ticket != fill.second;
    });
}

void IOBlockKeep::drop(uint64_t length, IOBlockIndex index) {
  const uint64_t first = stripIndex(index);
  std::lock_guard<std::mutex> guard(mutex_);
  dropOverlapping(first, first + blockCountForSize(length));
}

void IOBlockKeep::dropAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  runs_.clear();
  fills_.clear();
  for (auto& spares : spare_) spares.clear();
  held_ = filled_ = spareBytes_ = 0;
}

uint64_t IOBlockKeep::hits() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return hits_;
}

uint64_t IOBlockKeep::keptRuns() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return filled_;
}

// The first run ending after first; runs never overlap, so only it can
// begin before first and still reach into a range that begins there.
IOBlockKeep::Runs::iterator IOBlockKeep::firstOverlapping(uint64_t first) {
  return std::upper_bound(runs_.begin(), runs_.end(), first,
                          [](uint64_t block, const Run& run) { return block < run.first + run.blocks; });
}

void IOBlockKeep::dropOverlapping(uint64_t first, uint64_t end) {
  for (auto at = firstOverlapping(first); at != runs_.end() && at->first < end;) at = erase(at);
}

bool IOBlockKeep::anyPending(uint64_t first, uint64_t end) {
  for (auto at = firstOverlapping(first); at != runs_.end() && at->first < end; ++at)
    if (!at->bytes) return true;
  return false;
}

void IOBlockKeep::insertPlaceholder(uint64_t first, uint64_t end, uint64_t ticket) {
  runs_.insert(firstOverlapping(first), Run{first, end - first, ticket, nullptr});
}

std::unique_ptr<uint8_t[]> IOBlockKeep::takeBuffer(uint64_t blocks) {
  auto& spares = spare_[blocks];
  if (spares.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[blocks * IOBlockSize]);
  std::unique_ptr<uint8_t[]> buffer = std::move(spares.back());
  spares.pop_back();
  spareBytes_ -= blocks * IOBlockSize;
  return buffer;
}

IOBlockKeep::Runs::iterator IOBlockKeep::erase(Runs::iterator at) {
  if (at->bytes) {
    const uint64_t bytes = at->blocks * IOBlockSize;
    held_ -= bytes;
    --filled_;
    if (spareBytes_ + bytes <= budget_ / 2) {
      spare_[at->blocks].push_back(std::move(at->bytes));
      spareBytes_ += bytes;
    }
  }
  return runs_.erase(at);
}
