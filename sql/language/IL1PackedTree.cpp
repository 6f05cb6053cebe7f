// Packing and unpacking parse trees.
//
// In memory a node's words are 8-byte cells (IL1Atom.h); the packed form has
// the 32-bit words of the described layout, so each node is converted word
// by word as its signature says: numbers are their low 32 bits, a NUMERIC
// ("d") becomes its stored image (flags word, then the 16-bit magnitude
// words, all big-endian), BitString bytes ("x") and texts are copied as
// bytes. Word offsets are the same in both forms: data word k of a block is
// cell k of its unpacked copy, which is why unpacking needs no offset table.
#include "IL1PackedTree.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "QVCommonAlloc.h"

namespace {

inline uint64_t* cells(IL1Atom* node) { return reinterpret_cast<uint64_t*>(node); }
inline const uint64_t* cells(const IL1Atom* node) { return reinterpret_cast<const uint64_t*>(node); }

inline uint32_t textWords(const char* text) { return static_cast<uint32_t>((std::strlen(text) + 4) / 4); }

// Identity table from node address to a data offset, open addressing. The
// size pass enters the nodes it has counted as not placed yet; the copy pass
// then records where each node lands.
constexpr uint32_t kNotPlaced = UINT32_MAX;

class NodeTable {
 public:
  NodeTable() : slots_(64) {}
  // The offset entry of node, entered as not placed when absent. Valid until
  // the next call.
  uint32_t* entry(const IL1Atom* node, bool* inserted) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    Entry* e = probe(node);
    *inserted = e->node == nullptr;
    if (*inserted) {
      *e = {node, kNotPlaced};
      ++count_;
    }
    return &e->value;
  }

 private:
  struct Entry {
    const IL1Atom* node = nullptr;
    uint32_t value = 0;
  };
  Entry* probe(const IL1Atom* node) {
    const size_t mask = slots_.size() - 1;
    uint64_t h = reinterpret_cast<uintptr_t>(node);  // nodes are 8-aligned and close together: mix
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    size_t i = h & mask;
    while (slots_[i].node != nullptr && slots_[i].node != node) i = (i + 1) & mask;
    return &slots_[i];
  }
  void grow() {
    std::vector<Entry> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Entry& e : old)
      if (e.node != nullptr) *probe(e.node) = e;
  }
  std::vector<Entry> slots_;
  size_t count_ = 0;
};

// Number of slots whose signature letters a walk may read: the letters, cut
// to the node's words.
inline uint32_t letterCount(const char* signature, uint32_t words) {
  return std::min<uint32_t>(static_cast<uint32_t>(std::strlen(signature)), words < 2 ? 0 : words - 2);
}

// The first slot after `after` whose letter is "n" or "s", or 0.
uint32_t nextReference(const char* signature, uint32_t letters, uint32_t after) {
  for (uint32_t slot = after + 1; slot <= letters; ++slot) {
    const char letter = signature[slot - 1];
    if (letter == 'n' || letter == 's') return slot;
    if (letter == 'd' || letter == 'x') return 0;  // payload to the end of the letters
  }
  return 0;
}

// Cell words <-> packed words of one node, references left 0 (filled by the
// walks). `toPacked` chooses the direction.
void convertWords(const char* signature, uint64_t* nodeCells, uint8_t* packed, uint32_t words, bool toPacked) {
  const uint32_t letters = letterCount(signature, words);
  for (uint32_t word = 0; word < words;) {
    const uint32_t slot = word - 1;  // meaningful from word 2 on
    const char letter = word >= 2 && slot <= letters ? signature[slot - 1] : 'i';
    uint8_t* out = packed + 4 * size_t{word};
    uint64_t* cell = nodeCells + word;
    if (letter == 'd') {
      // Dense 20-byte record in the cells: native flags word, then eight
      // native 16-bit magnitude words; a short node holds a prefix of it.
      uint8_t* dense = reinterpret_cast<uint8_t*>(cell);
      const uint32_t n = std::min<uint32_t>(5, words - word);
      for (uint32_t w = 0; w < n; ++w) {
        if (w == 0) {
          uint32_t flags;
          if (toPacked) {
            std::memcpy(&flags, dense, 4);
            store_be32(out, flags);
          } else {
            flags = load_be32(out);
            std::memcpy(dense, &flags, 4);
          }
        } else {
          for (uint32_t h = 0; h < 2; ++h) {
            uint16_t half;
            uint8_t* native = dense + 4 * w + 2 * h;
            if (toPacked) {
              std::memcpy(&half, native, 2);
              store_be16(out + 4 * w + 2 * h, half);
            } else {
              half = load_be16(out + 4 * w + 2 * h);
              std::memcpy(native, &half, 2);
            }
          }
        }
      }
      word += n;
      continue;
    }
    if (letter == 'x') {
      const size_t bytes = 4 * size_t{words - word};
      if (toPacked)
        std::memcpy(out, cell, bytes);
      else
        std::memcpy(cell, out, bytes);
      break;
    }
    if (letter == 'n' || letter == 's') {
      if (toPacked) store_be32(out, 0);
    } else if (toPacked) {
      store_be32(out, static_cast<uint32_t>(*cell));
    } else {
      *cell = load_be32(out);
    }
    ++word;
  }
}

struct Frame {
  const IL1Atom* node;
  uint32_t offset;  // where the node lies in the data (packing and unpacking)
  uint32_t slot;    // last slot handled
};

// Takes the next reference slot of the newest frame and fills the frame (as
// it was), the slot and its letter; false once the stack is empty. Frames
// with nothing left are dropped. Without `finished`, a frame is dropped as
// soon as its last reference is taken, which keeps the stack flat along list
// chains; with it, a frame stays until its whole subtree is done and is then
// handed to finished, so the stack is always the path from the root.
bool takeReference(std::vector<Frame>& stack, Frame* frame, uint32_t* slot, char* letter,
                   const std::function<void(const Frame&)>& finished = nullptr) {
  while (!stack.empty()) {
    Frame& top = stack.back();
    const char* signature = il1KindSignature(top.node);
    const uint32_t letters = letterCount(signature, il1WordCount(top.node));
    const uint32_t next = nextReference(signature, letters, top.slot);
    if (next == 0) {
      if (finished) finished(top);
      stack.pop_back();
      continue;
    }
    top.slot = next;
    *frame = top;
    *slot = next;
    *letter = signature[next - 1];
    if (!finished && nextReference(signature, letters, next) == 0) stack.pop_back();
    return true;
  }
  return false;
}

}  // namespace

namespace {

uint32_t countWords(const IL1Atom* root, NodeTable& seen) {
  // Frames of list chains have offset 1 and walk cell by cell; node frames
  // walk their slots. Order and set use follow the recursive definition: a
  // list item is counted in full without looking it up, so a shared item
  // may be counted twice (C only has to be large enough).
  bool inserted;
  seen.entry(root, &inserted);
  uint64_t total = 0;
  std::vector<Frame> stack;
  // A chain is followed while its links are whole list cells; anything else
  // is walked by its signature.
  auto isCell = [](const IL1Atom* node) { return il1Kind(node) == IL1KindList && il1WordCount(node) >= 4; };
  auto visit = [&](const IL1Atom* node) {
    if (node == nullptr) return;
    if (isCell(node)) {
      stack.push_back({node, 1, 0});
    } else {
      total += il1WordCount(node);
      stack.push_back({node, 0, 0});
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.offset == 1) {  // list chain
      const IL1Atom* cell = top.node;
      if (cell == nullptr) {
        stack.pop_back();
        continue;
      }
      if (!isCell(cell)) {  // a link to something other than a cell
        stack.pop_back();
        seen.entry(cell, &inserted);
        if (inserted) visit(cell);
        continue;
      }
      total += il1WordCount(cell);
      top.node = il1ListNext(cell);
      visit(il1ListItem(cell));
      continue;
    }
    const char* signature = il1KindSignature(top.node);
    const uint32_t letters = letterCount(signature, il1WordCount(top.node));
    const uint32_t slot = nextReference(signature, letters, top.slot);
    if (slot == 0) {
      stack.pop_back();
      continue;
    }
    top.slot = slot;
    const uint64_t value = cells(top.node)[slot + 1];
    if (value == 0) continue;
    if (signature[slot - 1] == 's') {
      total += textWords(reinterpret_cast<const char*>(static_cast<uintptr_t>(value)));
    } else {
      const IL1Atom* child = reinterpret_cast<const IL1Atom*>(static_cast<uintptr_t>(value));
      seen.entry(child, &inserted);
      if (inserted) visit(child);
    }
  }
  if (total > UINT32_MAX - 3) ksBugCheck("il1PackedWords: a parse tree of %llu words", (unsigned long long)total);
  return static_cast<uint32_t>(total);
}

}  // namespace

uint32_t il1PackedWords(const IL1Atom* root) {
  if (root == nullptr) return 0;
  NodeTable seen;
  return countWords(root, seen);
}

uint8_t* il1PackTree(QVNodeZones* context, const IL1Atom* root) {
  if (root == nullptr) return nullptr;
  // The copy pass reuses the size pass's table; the root stays "not placed"
  // there, as the copy's own table would start without it.
  NodeTable offsets;
  const uint32_t capacity = countWords(root, offsets);
  const size_t bytes = IL1PackedHeaderBytes + 4 * size_t{capacity};
  uint8_t* block = static_cast<uint8_t*>(il2AllocWords(context, static_cast<uint32_t>((bytes + 7) / 8)));
  uint8_t* data = block + IL1PackedHeaderBytes;
  uint32_t used = 0;
  std::vector<Frame> stack;
  auto place = [&](const IL1Atom* node) {
    const uint32_t words = il1WordCount(node);
    if (words > capacity - used) ksBugCheck("il1PackTree: node outgrows its size pass");
    convertWords(il1KindSignature(node), const_cast<uint64_t*>(cells(node)), data + 4 * size_t{used}, words,
                 true);
    stack.push_back({node, used, 0});
    used += words;
  };
  place(root);
  Frame frame;
  uint32_t slot;
  char letter;
  while (takeReference(stack, &frame, &slot, &letter)) {
    const uint64_t value = cells(frame.node)[slot + 1];
    if (value == 0) continue;
    uint8_t* field = data + 4 * size_t{frame.offset + slot + 1};
    if (letter == 's') {
      const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(value));
      const uint32_t words = textWords(text);
      if (words > capacity - used) ksBugCheck("il1PackTree: text outgrows its size pass");
      uint8_t* at = data + 4 * size_t{used};
      std::memset(at, 0, 4 * size_t{words});
      std::memcpy(at, text, std::strlen(text));
      store_be32(field, used);
      used += words;
      continue;
    }
    const IL1Atom* child = reinterpret_cast<const IL1Atom*>(static_cast<uintptr_t>(value));
    bool inserted;
    uint32_t* offset = offsets.entry(child, &inserted);
    if (*offset != kNotPlaced) {
      store_be32(field, *offset);
      continue;
    }
    *offset = used;
    store_be32(field, used);
    place(child);
  }
  store_be32(block, used);
  store_be32(block + 4, capacity);
  store_be32(block + 8, 0);
  return block;
}

size_t il1PackedSize(const uint8_t* block) {
  return block == nullptr ? 0 : 4 * size_t{load_be32(block)} + IL1PackedHeaderBytes;
}

uint8_t* il2MallocZone(QVNodeZones*, const uint8_t* block) {
  if (block == nullptr) return nullptr;
  const size_t size = il1PackedSize(block);
  uint8_t* copy = static_cast<uint8_t*>(QVCommonMalloc(size, "il2MallocZone"));
  std::memcpy(copy, block, size);
  return copy;
}

IL1Atom* il1UnpackTree(QVNodeZones* context, const uint8_t* block) {
  if (block == nullptr) return nullptr;
  const uint32_t used = load_be32(block);
  if (used < 2 || load_be32(block + 4) < used) return nullptr;
  const uint8_t* data = block + IL1PackedHeaderBytes;
  // The copy takes U cells: word k of the data becomes cell k.
  uint64_t* base = static_cast<uint64_t*>(il2AllocWords(context, used));
  // NodeStart marks a node whose subtree is still being walked (one on the
  // path from the root); a reference to such a node would make a cycle.
  enum : uint8_t { Free, Taken, NodeStart, NodeDone, TextStart };
  std::vector<uint8_t> state(used, Free);
  auto claim = [&](uint32_t offset, uint32_t words, uint8_t start) {
    if (offset >= used || words > used - offset) return false;
    for (uint32_t w = offset; w < offset + words; ++w)
      if (state[w] != Free) return false;
    std::fill(state.begin() + offset, state.begin() + offset + words, Taken);
    state[offset] = start;
    return true;
  };
  std::vector<Frame> stack;
  auto takeNode = [&](uint32_t offset) {
    if (offset >= used) return false;
    const uint32_t words = load_be32(data + 4 * size_t{offset});
    if (words < 2 || !claim(offset, words, NodeStart)) return false;
    const int kind = static_cast<int32_t>(load_be32(data + 4 * size_t{offset} + 4));
    // Walkers read both slots of every list cell.
    if (kind == IL1KindList && words < 4) return false;
    // A ready-made text node points into memory from a slot its signature
    // does not describe: it is made during execution and never stored.
    if (kind == IL1KindReadyText) return false;
    if (kind == IL1KindBitString) {
      const int32_t bytes = words >= 3 ? static_cast<int32_t>(load_be32(data + 4 * size_t{offset} + 8)) : -1;
      if (bytes < 0 || uint32_t(bytes) > 4 * (words - 3)) return false;
    }
    convertWords(il1KindSignatureOf(kind), base + offset, const_cast<uint8_t*>(data) + 4 * size_t{offset},
                 words, false);
    stack.push_back({reinterpret_cast<IL1Atom*>(base + offset), offset, 0});
    return true;
  };
  auto takeText = [&](uint32_t offset) {
    if (offset >= used) return false;
    const uint8_t* text = data + 4 * size_t{offset};
    const void* end = std::memchr(text, 0, 4 * size_t{used - offset});
    if (end == nullptr) return false;
    const uint32_t words = static_cast<uint32_t>((static_cast<const uint8_t*>(end) - text + 4) / 4);
    if (!claim(offset, words, TextStart)) return false;
    std::memcpy(base + offset, text, 4 * size_t{words});
    return true;
  };
  if (!takeNode(0)) return nullptr;
  const std::function<void(const Frame&)> done = [&](const Frame& f) { state[f.offset] = NodeDone; };
  Frame frame;
  uint32_t slot;
  char letter;
  while (takeReference(stack, &frame, &slot, &letter, done)) {
    const uint32_t offset = load_be32(data + 4 * size_t{frame.offset + slot + 1});
    if (offset == 0) continue;  // null (the cells start zeroed)
    if (offset >= used) return nullptr;
    const bool text = letter == 's';
    if (state[offset] == Free) {
      if (!(text ? takeText(offset) : takeNode(offset))) return nullptr;
    } else if (state[offset] != (text ? TextStart : NodeDone)) {
      return nullptr;  // inside another node or text, the wrong sort, or a cycle
    }
    // A list's next link is followed as a list cell by every walker.
    if (il1Kind(frame.node) == IL1KindList && slot == 2 &&
        static_cast<int32_t>(load_be32(data + 4 * size_t{offset} + 4)) != IL1KindList)
      return nullptr;
    cells(const_cast<IL1Atom*>(frame.node))[slot + 1] = reinterpret_cast<uintptr_t>(base + offset);
  }
  return reinterpret_cast<IL1Atom*>(base);
}

IL1Atom* il1UnpackStoredTree(QVNodeZones* context, const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length < IL1PackedHeaderBytes) return nullptr;
  if (length != il1PackedSize(bytes)) return nullptr;
  return il1UnpackTree(context, bytes);
}
