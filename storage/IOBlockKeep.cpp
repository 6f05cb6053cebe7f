#include "IOBlockKeep.h"

#include <cstring>

namespace {

bool keepable(uint64_t length) {
  return length > 0 && length % IOBlockSize == 0 && length / IOBlockSize <= kIOKeepRunBlocks;
}

}  // namespace

bool IOBlockKeep::read(void* destination, uint64_t length, IOBlockIndex index, uint64_t* ticket) {
  *ticket = 0;
  const uint64_t first = stripIndex(index), end = first + blockCountForSize(length);
  std::lock_guard<std::mutex> guard(mutex_);
  auto at = runs_.upper_bound(first);
  if (at != runs_.begin()) {
    auto before = std::prev(at);
    const Run& run = before->second;
    if (run.bytes && before->first + run.blocks >= end) {
      std::memcpy(destination, run.bytes.get() + (first - before->first) * IOBlockSize, length);
      recent_.splice(recent_.begin(), recent_, run.used);
      ++hits_;
      return true;
    }
  }
  // Runs the read overlaps give way to it, unless a transfer is under way
  // there.
  if (!keepable(length) || anyPending(first, end)) return false;
  dropOverlapping(first, end);
  *ticket = ++nextTicket_;
  runs_.emplace(first, Run{end - first, *ticket, nullptr, recent_.end()});
  return false;
}

uint64_t IOBlockKeep::beginWrite(uint64_t length, IOBlockIndex index) {
  const uint64_t first = stripIndex(index), end = first + blockCountForSize(length);
  std::lock_guard<std::mutex> guard(mutex_);
  dropOverlapping(first, end);
  if (!keepable(length)) return 0;
  runs_.emplace(first, Run{end - first, ++nextTicket_, nullptr, recent_.end()});
  return nextTicket_;
}

void IOBlockKeep::endTransfer(uint64_t ticket, IOBlockIndex index, const void* bytes, bool succeeded) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  auto at = runs_.find(stripIndex(index));
  if (at == runs_.end() || at->second.ticket != ticket || at->second.bytes) return;
  if (!succeeded) {
    runs_.erase(at);
    return;
  }
  Run& run = at->second;
  const uint64_t length = run.blocks * IOBlockSize;
  run.bytes = takeBuffer(run.blocks);
  std::memcpy(run.bytes.get(), bytes, length);
  recent_.push_front(at->first);
  run.used = recent_.begin();
  held_ += length;
  while (held_ > budget_ && !recent_.empty()) erase(runs_.find(recent_.back()));
}

void IOBlockKeep::drop(uint64_t length, IOBlockIndex index) {
  const uint64_t first = stripIndex(index);
  std::lock_guard<std::mutex> guard(mutex_);
  dropOverlapping(first, first + blockCountForSize(length));
}

void IOBlockKeep::dropAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  runs_.clear();
  recent_.clear();
  for (auto& spares : spare_) spares.clear();
  held_ = 0;
}

uint64_t IOBlockKeep::hits() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return hits_;
}

uint64_t IOBlockKeep::keptRuns() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return recent_.size();
}

// Runs never overlap, so only the last one starting before first can reach
// into a range that begins there.
IOBlockKeep::Runs::iterator IOBlockKeep::firstOverlapping(uint64_t first) {
  auto at = runs_.upper_bound(first);
  if (at != runs_.begin() && std::prev(at)->first + std::prev(at)->second.blocks > first) --at;
  return at;
}

void IOBlockKeep::dropOverlapping(uint64_t first, uint64_t end) {
  auto at = firstOverlapping(first);
  while (at != runs_.end() && at->first < end) {
    auto next = std::next(at);
    erase(at);
    at = next;
  }
}

bool IOBlockKeep::anyPending(uint64_t first, uint64_t end) {
  for (auto at = firstOverlapping(first); at != runs_.end() && at->first < end; ++at)
    if (!at->second.bytes) return true;
  return false;
}

std::unique_ptr<uint8_t[]> IOBlockKeep::takeBuffer(uint64_t blocks) {
  auto& spares = spare_[blocks];
  if (spares.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[blocks * IOBlockSize]);
  std::unique_ptr<uint8_t[]> buffer = std::move(spares.back());
  spares.pop_back();
  return buffer;
}

void IOBlockKeep::erase(Runs::iterator at) {
  Run& run = at->second;
  if (run.bytes) {
    held_ -= run.blocks * IOBlockSize;
    recent_.erase(run.used);
    if (spare_[run.blocks].size() < kIOKeepSpares) spare_[run.blocks].push_back(std::move(run.bytes));
  }
  runs_.erase(at);
}
