// The sort of build tables and ORDER BY: a median-of-three quicksort over an
// array of entries (row references with their key, read once per row),
// which leaves ranges of up to kQVSortSmallRange entries to one insertion
// pass over the whole array at the end.
//
// Time: O(n log n) expected. The partition is Hoare's with both scans
// stopping at keys equal to the pivot, so a column of few distinct values
// splits into halves instead of degenerating to O(n^2); the pass at the end
// moves each entry at most kQVSortSmallRange places, since every entry
// already stands in its final small range. Nothing is allocated; the
// recursion goes into the smaller part only, so its depth is O(log n).
//
// The comparator is any callable (a, b) -> negative, 0 or positive; the sort
// is not stable. Plain data, no locks: any thread may sort its own array.
#pragma once

#include <cstddef>
#include <utility>

inline constexpr ptrdiff_t kQVSortSmallRange = 10;

namespace qvsort {

template <typename T, typename Compare>
void orderThree(T* a, T* b, T* c, Compare& cmp) {
  if (cmp(*b, *a) < 0) std::swap(*a, *b);
  if (cmp(*c, *b) < 0) {
    std::swap(*b, *c);
    if (cmp(*b, *a) < 0) std::swap(*a, *b);
  }
}

// Sorts [first, last] (inclusive) down to small unsorted ranges.
template <typename T, typename Compare>
void quicksortRanges(T* entries, ptrdiff_t first, ptrdiff_t last, Compare& cmp) {
  while (last - first + 1 > kQVSortSmallRange) {
    const ptrdiff_t middle = first + (last - first) / 2;
    orderThree(&entries[first], &entries[middle], &entries[last], cmp);
    // The median goes next to the end; first and last bound the scans.
    std::swap(entries[middle], entries[last - 1]);
    const T pivot = entries[last - 1];
    ptrdiff_t i = first, j = last - 1;
    for (;;) {
      while (cmp(entries[++i], pivot) < 0) {
      }
      while (cmp(pivot, entries[--j]) < 0) {
      }
      if (i >= j) break;
      std::swap(entries[i], entries[j]);
    }
    std::swap(entries[i], entries[last - 1]);
    if (i - first < last - i) {
      quicksortRanges(entries, first, i - 1, cmp);
      first = i + 1;
    } else {
      quicksortRanges(entries, i + 1, last, cmp);
      last = i - 1;
    }
  }
}

template <typename T, typename Compare>
void insertionPass(T* entries, ptrdiff_t count, Compare& cmp) {
  for (ptrdiff_t i = 1; i < count; i++) {
    if (cmp(entries[i], entries[i - 1]) >= 0) continue;
    T moving = std::move(entries[i]);
    ptrdiff_t j = i;
    for (; j > 0 && cmp(moving, entries[j - 1]) < 0; j--) entries[j] = std::move(entries[j - 1]);
    entries[j] = std::move(moving);
  }
}

}  // namespace qvsort

template <typename T, typename Compare>
void qvSortEntries(T* entries, ptrdiff_t count, Compare cmp) {
  if (count < 2) return;
  qvsort::quicksortRanges(entries, 0, count - 1, cmp);
  qvsort::insertionPass(entries, count, cmp);
}
