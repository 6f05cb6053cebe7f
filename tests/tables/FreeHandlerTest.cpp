// The free-row handler over a database in a temporary folder: the runs
// that freeing and creating slots leave, handing out, the in-core runs at
// commit and rollback, the run lists, the saved state and reopening.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "IOStorage.h"
#include "KSPagedBTree.h"
#include "KSVoidBTree.h"
#include "QVFreeHandler.h"
#include "TestDatabase.h"

namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

class Handler : public qvtest::TestDatabase {
 public:
  Handler() {
    begin();
    qvtfhCreateOutCore(&h, io_, 0);
    t.handler = &h;
  }
  ~Handler() {
    qvtfhClose(&h);
    if (io_) IOCommitTransaction(io_, 0);
  }
  void begin() {
    io_ = IONewTransaction(system_);
    t = QVFreeIndexTransaction{0, &h, {}, {}};
    committedFirst_ = h.firstUnused;
  }
  // The table changed the file in this transaction: commit writes it.
  bool commit() {
    t.touched = 1;
    bool touched = qvtfhCommit(&h, &t);
    IOCommitTransaction(io_, 1);
    begin();
    qvtfhConnect(&h, io_);
    return touched;
  }
  void rollback() {
    qvtfhRollback(&h, &t);
    IOCommitTransaction(io_, 0);
    begin();
    qvtfhConnect(&h, io_);
  }
  // A commit the storage refuses after the table settled it, or a rollback
  // of rows written through: the files go back to the last commit, and the
  // table reads its committed words again.
  void endAndReadAgain(bool refusedCommit) {
    uint32_t saved[kQVFreeSavedWords];
    qvtfhSaveState(&h, saved);
    if (refusedCommit) {
      t.touched = 1;
      qvtfhCommit(&h, &t);
    } else {
      qvtfhRollback(&h, &t);
    }
    IOCommitTransaction(io_, 0);
    if (refusedCommit) qvtfhCommitRefused(&h);
    ASSERT_NE(qvtfhReopen(&h, saved, committedFirst_), nullptr);
    begin();
    qvtfhConnect(&h, io_);
  }
  // Closes and opens again from the saved state, as a table rereading its header.
  void reopen() {
    uint32_t saved[kQVFreeSavedWords];
    qvtfhSaveState(&h, saved);
    uint32_t first = h.firstUnused;
    qvtfhClose(&h);
    ASSERT_NE(qvtfhOpen(&h, system_, nullptr, saved, first), nullptr);
    qvtfhConnect(&h, io_);
  }

  // The out-of-core runs in order.
  Runs stored() {
    qvtfhOpenOutCore(&h);
    Runs out;
    KSPagedBTreeCursor* c = kspbCreateCursor(h.tree);
    for (auto* e = static_cast<uint8_t*>(kspbCursorFirst(c)); e; e = static_cast<uint8_t*>(kspbCursorNext(c)))
      out.push_back({load_be32(e), load_be32(e + 4)});
    kspbReleaseCursor(c, 1);
    return out;
  }
  Runs inCore() {
    Runs out;
    for (int more = ksvbFirst(h.inCore); more; more = ksvbNext(h.inCore)) {
      auto* r = static_cast<QVFreeRun*>(ksvbCurrent(h.inCore));
      out.push_back({r->start, r->count});
    }
    return out;
  }
  // Makes the out-of-core runs and first unused index by creating slots.
  void make(uint32_t firstUnused, const Runs& runs) {
    qvtfhUseIndex(&h, firstUnused - 1);
    for (uint32_t i = 0; i + 1 < firstUnused; ++i) {
      bool free = false;
      for (auto [s, n] : runs) free |= i >= s && i < s + n;
      if (!free) qvtfhUseIndex(&h, i);
    }
    ASSERT_EQ(stored(), runs);
  }

  QVFreeHandler h{};
  QVFreeIndexTransaction t{};

 private:
  IOTransaction* io_ = nullptr;
  uint32_t committedFirst_ = 0;
};

TEST(FreeHandler, FreeingAndCreatingSlots) {
  struct Case {
    const char* name;
    uint32_t firstUnused;
    Runs before;
    bool free;  // else the slot is created
    uint32_t index;
    Runs after;
    uint32_t firstUnusedAfter;
  };
  std::vector<Case> cases = {
      {"free just past a run", 20, {{5, 4}}, true, 9, {{5, 5}}, 20},
      {"free between two runs merges them", 20, {{5, 4}, {10, 3}}, true, 9, {{5, 8}}, 20},
      {"free just before a run", 20, {{5, 2}}, true, 4, {{4, 3}}, 20},
      {"free apart from runs", 20, {{5, 2}}, true, 15, {{5, 2}, {15, 1}}, 20},
      {"free the last used index", 20, {{12, 7}}, true, 19, {}, 12},
      {"free the last used index, no run", 20, {{3, 2}}, true, 19, {{3, 2}}, 19},
      {"create past the first unused", 25, {}, false, 30, {{25, 5}}, 31},
      {"create at the first unused", 25, {}, false, 25, {}, 26},
      {"create inside a run", 20, {{5, 5}}, false, 7, {{5, 2}, {8, 2}}, 20},
      {"create at a run's start", 20, {{5, 5}}, false, 5, {{6, 4}}, 20},
      {"create at a run's end", 20, {{5, 5}}, false, 9, {{5, 4}}, 20},
      {"create a run of one", 20, {{5, 1}}, false, 5, {}, 20},
      {"create a slot in use", 20, {{5, 5}}, false, 3, {{5, 5}}, 20},
      {"create just past a run", 20, {{5, 5}}, false, 10, {{5, 5}}, 20},
  };
  for (const Case& k : cases) {
    Handler t;
    t.make(k.firstUnused, k.before);
    t.commit();
    if (k.free)
      qvtfhFreeIndex(&t.h, k.index);
    else
      qvtfhUseIndex(&t.h, k.index);
    EXPECT_EQ(t.stored(), k.after) << k.name;
    EXPECT_EQ(qvtfhFirstUnused(&t.h), k.firstUnusedAfter) << k.name;
    // Committed, the runs are in the file under the saved state.
    t.commit();
    t.reopen();
    EXPECT_EQ(t.stored(), k.after) << k.name << ", reopened";
  }
}

TEST(FreeHandler, HandingOut) {
  Handler t;
  // A fresh table: 0, 1, 2, ...
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(qvtfhAllocIndex(&t.h, &t.t, false), i);
    qvtfhUseIndex(&t.h, i);
  }
  EXPECT_TRUE(t.commit());
  // Deleted rows 3 to 5, committed: the next inserts take them again.
  for (uint32_t i : {3, 4, 5}) qvtfhFreeIndexAtCommit(&t.h, &t.t, i);
  t.commit();
  EXPECT_EQ(t.inCore(), (Runs{{3, 3}}));
  for (uint32_t i : {3, 4, 5, 8}) EXPECT_EQ(qvtfhAllocIndex(&t.h, &t.t, false), i);
  EXPECT_EQ(t.inCore(), Runs{});

  // Out-of-core runs above the in-core limit are handed out in order; the
  // first unused index follows them.
  Handler u;
  u.make(20, {{2, 3}, {10, 2}});
  u.commit();
  u.reopen();  // the in-core limit falls back to 0
  std::vector<uint32_t> got;
  for (int i = 0; i < 7; ++i) got.push_back(qvtfhAllocIndex(&u.h, &u.t, true));
  EXPECT_EQ(got, (std::vector<uint32_t>{2, 3, 4, 10, 11, 20, 21}));
  EXPECT_EQ(u.t.freeOnRollback.first, nullptr);  // no-rollback allocations

  // An empty tree on opening puts the limit at the first unused index.
  Handler v;
  v.make(7, {});
  v.commit();
  v.reopen();
  EXPECT_EQ(qvtfhAllocIndex(&v.h, &v.t, false), 7u);
}

TEST(FreeHandler, InCoreRunsAtCommitAndRollback) {
  Handler t;
  for (uint32_t i = 0; i <= 10; ++i) {
    qvtfhAllocIndex(&t.h, &t.t, false);
    qvtfhUseIndex(&t.h, i);
  }
  qvtfhUseIndex(&t.h, 11);
  qvtfhUseIndex(&t.h, 12);
  t.commit();
  EXPECT_EQ(t.h.inCoreLimit, 11u);
  // A committed run (10, 3) enters cut at the limit; 11 and 12 stay with the tree.
  for (uint32_t i : {10, 11, 12}) qvtfhFreeIndexAtCommit(&t.h, &t.t, i);
  EXPECT_EQ(t.t.freeOnCommit.count, 1u);
  t.commit();
  EXPECT_EQ(t.inCore(), (Runs{{10, 1}}));
  // Touching runs merge from either side.
  QVFreeRun r{4, 2};
  qvtfhInsertElement(&t.h, &r);
  r = QVFreeRun{6, 1};
  qvtfhInsertElement(&t.h, &r);
  r = QVFreeRun{8, 2};
  qvtfhInsertElement(&t.h, &r);
  EXPECT_EQ(t.inCore(), (Runs{{4, 3}, {8, 3}}));
  r = QVFreeRun{7, 1};
  qvtfhInsertElement(&t.h, &r);
  r = QVFreeRun{2, 2};
  qvtfhInsertElement(&t.h, &r);
  EXPECT_EQ(t.inCore(), (Runs{{2, 9}}));

  // Rolling back inserts 40 to 44 gives them back in core; the tree
  // returns to its committed runs.
  Handler u;
  u.make(40, {{30, 2}});
  u.commit();
  u.reopen();
  qvtfhAllocIndex(&u.h, &u.t, false);  // 30
  qvtfhAllocIndex(&u.h, &u.t, false);  // 31
  for (uint32_t i = 40; i < 45; ++i) {
    EXPECT_EQ(qvtfhAllocIndex(&u.h, &u.t, false), i);
    qvtfhUseIndex(&u.h, i);
  }
  qvtfhUseIndex(&u.h, 30);
  EXPECT_EQ(u.stored(), (Runs{{31, 1}}));
  u.rollback();
  EXPECT_EQ(u.inCore(), (Runs{{30, 2}, {40, 5}}));
  EXPECT_EQ(u.stored(), (Runs{{30, 2}}));
}

// How a transaction ends decides what is free afterwards. Rows 0 to 19
// are in use but row 3, whose delete committed; the transaction deletes
// rows 7 and 8 and inserts two rows, which take 3 and 20. A rollback or a
// refused commit leaves row 3 and the new slot 20 free again, and rows 7
// and 8 in use (a refused delete never happened: handing out 7 would
// write over a live row).
TEST(FreeHandler, WhatIsFreeAfterTheTransactionEnds) {
  enum End { kDurable, kRefused, kRolledBack };
  struct Case {
    const char* name;
    End end;
    Runs inCore, stored;
    uint32_t firstUnused;
    std::vector<uint32_t> next;
  };
  const std::vector<Case> cases = {
      {"durable commit", kDurable, {{7, 2}}, {{7, 2}}, 21, {7, 8, 21}},
      {"refused commit", kRefused, {{3, 1}, {20, 1}}, {{3, 1}}, 20, {3, 20, 21}},
      {"rollback of rows written through", kRolledBack, {{3, 1}, {20, 1}}, {{3, 1}}, 20, {3, 20, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler t;
    for (uint32_t i = 0; i < 20; ++i) {
      qvtfhAllocIndex(&t.h, &t.t, false);
      qvtfhUseIndex(&t.h, i);
    }
    t.commit();
    qvtfhFreeIndexAtCommit(&t.h, &t.t, 3);
    qvtfhFreeIndex(&t.h, 3);
    t.commit();
    ASSERT_EQ(t.inCore(), (Runs{{3, 1}}));

    for (uint32_t i : {7, 8}) {
      qvtfhFreeIndexAtCommit(&t.h, &t.t, i);
      qvtfhFreeIndex(&t.h, i);
    }
    for (uint32_t expected : {3, 20}) {
      ASSERT_EQ(qvtfhAllocIndex(&t.h, &t.t, false), expected);
      qvtfhUseIndex(&t.h, expected);
    }
    switch (c.end) {
      case kDurable:
        t.commit();
        qvtfhCommitDurable(&t.h);
        break;
      case kRefused: t.endAndReadAgain(true); break;
      case kRolledBack: t.endAndReadAgain(false); break;
    }
    EXPECT_EQ(t.inCore(), c.inCore);
    EXPECT_EQ(t.stored(), c.stored);
    EXPECT_EQ(t.h.firstUnused, c.firstUnused);
    std::vector<uint32_t> next;
    for (size_t i = 0; i < c.next.size(); ++i) next.push_back(qvtfhAllocIndex(&t.h, &t.t, false));
    EXPECT_EQ(next, c.next);
    EXPECT_FALSE(t.h.damaged);
  }
}

TEST(FreeHandler, NextUsedIndex) {
  Handler t;
  t.make(20, {{5, 3}, {12, 2}});
  struct Case {
    uint32_t a, next;
  };
  for (Case c : std::vector<Case>{{0, 1}, {3, 4}, {4, 8}, {5, 8}, {10, 11}, {11, 14}, {18, 19},
                                  {19, kQVNoRowIndex}, {25, kQVNoRowIndex}, {kQVNoRowIndex, kQVNoRowIndex}})
    EXPECT_EQ(qvtfhNextUsedIndex(&t.h, c.a), c.next) << c.a;
}

TEST(FreeHandler, RunListsGrowInChunks) {
  QVFreeRunList list{};
  for (uint32_t i = 0; i < 300; ++i) qvtfhAppendToList(&list, 2 * i);
  ASSERT_NE(list.first, nullptr);
  ASSERT_NE(list.first->next, nullptr);
  EXPECT_EQ(list.first->next, list.current);
  EXPECT_EQ(list.current->next, nullptr);
  EXPECT_EQ(list.count, 44u);
  EXPECT_EQ(list.first->runs[255].start, 510u);
  qvtfhAppendToList(&list, 599);  // extends the last run
  EXPECT_EQ(list.count, 44u);
  EXPECT_EQ(list.current->runs[43].count, 2u);
  qvtfhFreeList(&list);
  EXPECT_EQ(list.first, nullptr);
}

// Ended lists leave their chunks to the handler, which lends them to the
// next lists: a lent chunk holds only the runs its new list appends (none
// of its last list's, nor a link to another spare), and no more spares are
// kept than the bound however long the list that ended.
TEST(FreeHandler, EndedListsLendTheirChunksToTheNext) {
  Handler t;
  for (uint32_t i = 0; i < 1000; ++i) {
    qvtfhAllocIndex(&t.h, &t.t, false);
    qvtfhUseIndex(&t.h, i);
  }
  t.commit();
  qvtfhCommitDurable(&t.h);
  EXPECT_EQ(t.h.spareCount, 1u);
  // 500 runs in two chunks, the first of them lent; the rollback keeps both.
  for (uint32_t i = 0; i < 1000; i += 2) qvtfhFreeIndexAtCommit(&t.h, &t.t, i);
  EXPECT_EQ(t.h.spareCount, 0u);
  t.rollback();
  EXPECT_EQ(t.h.spareCount, 2u);
  EXPECT_EQ(t.inCore(), Runs{});
  // 200 runs in one lent chunk: exactly those are free once durable.
  Runs expected;
  for (uint32_t i = 1; i < 400; i += 2) {
    qvtfhFreeIndexAtCommit(&t.h, &t.t, i);
    qvtfhFreeIndex(&t.h, i);
    expected.push_back({i, 1});
  }
  EXPECT_EQ(t.h.spareCount, 1u);
  t.commit();
  qvtfhCommitDurable(&t.h);
  EXPECT_EQ(t.h.spareCount, 2u);
  EXPECT_EQ(t.inCore(), expected);
  EXPECT_FALSE(t.h.damaged);
  for (uint32_t i = 0; i < 10 * kQVFreeRunsPerChunk; ++i) qvtfhFreeIndexAtCommit(&t.h, &t.t, 2000 + 2 * i);
  t.rollback();
  EXPECT_EQ(t.h.spareCount, kQVSpareRunChunks);
}

TEST(FreeHandler, SavedStateFromAHeader) {
  struct Case {
    const char* name;
    uint32_t words[kQVFreeSavedWords];
    bool accepted;
  };
  const uint32_t none = 0xFFFFFFFF;
  std::vector<Case> cases = {
      {"new file", {3, none, 0, 0, 0, 0}, true},
      {"one leaf", {3, none, 512, 1, 0, 4}, true},
      {"free page below the end", {3, 512, 1024, 1, 0, 4}, true},
      {"page end off the grid", {3, none, 500, 0, 0, 0}, false},
      {"free page at the end", {3, 1024, 1024, 1, 0, 4}, false},
      {"free page off the grid", {3, 100, 1024, 1, 0, 4}, false},
      {"root at the end", {3, none, 512, 1, 512, 4}, false},
      {"root off the grid", {3, none, 1024, 1, 8, 4}, false},
      {"depth 13", {3, none, 1024, 13, 0, 4}, false},
      {"empty tree with a count", {3, none, 512, 0, 0, 4}, false},
      {"a tree without runs", {3, none, 512, 1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    QVFreeHandler h{};
    QVFreeHandler* opened = qvtfhOpen(&h, nullptr, nullptr, c.words, 0);
    EXPECT_EQ(opened != nullptr, c.accepted) << c.name;
    if (opened) {
      uint32_t back[kQVFreeSavedWords];
      qvtfhSaveState(&h, back);
      EXPECT_EQ(std::vector<uint32_t>(back, back + 6), std::vector<uint32_t>(c.words, c.words + 6)) << c.name;
      ksvbRelease(h.inCore);
    }
  }
}

// An index freed twice or overlapping runs: the slots' in-use flags and
// the free set disagree, which only damaged files make. The handler is
// marked damaged (its table then refuses to commit) and changes nothing.
TEST(FreeHandler, IndexesFreedTwiceMarkTheHandlerDamaged) {
  testing::internal::CaptureStderr();
  {
    Handler t;
    t.make(20, {{5, 5}});
    qvtfhFreeIndex(&t.h, 6);
    EXPECT_TRUE(t.h.damaged);
  }
  for (QVFreeRun second : {QVFreeRun{2, 3}, QVFreeRun{5, 1}}) {
    Handler t;
    for (uint32_t i = 0; i < 10; ++i) qvtfhAllocIndex(&t.h, &t.t, true);
    QVFreeRun r{4, 3};
    qvtfhInsertElement(&t.h, &r);
    qvtfhInsertElement(&t.h, &second);
    EXPECT_TRUE(t.h.damaged) << second.start;
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("indices freed more than once"), std::string::npos);
}

// A tree page that reads back damaged after the open's check (zeroes, as a
// failed read gives; a run past the last slot): whatever meets it marks
// the handler damaged and says what, answers without an index, changes
// nothing, and the commit saves an empty set (no index is handed out twice
// after it); the damage outlives a reread of the saved words.
TEST(FreeHandler, DamagedTreePageMarksTheHandlerDamagedAndChangesNothing) {
  const auto handOut = [](Handler& t) { EXPECT_EQ(qvtfhAllocIndex(&t.h, &t.t, true), kQVNoFreeIndex); };
  const std::string zeroCount = "0 units in use do not fit its level";
  struct Case {
    const char* name;
    uint32_t word, value;  // of the root leaf: 0 its count, 1 the first run's start
    std::string said;      // after "is damaged: "
    std::function<void(Handler&)> use;
  };
  const Case cases[] = {
      {"free a slot", 0, 0, zeroCount, [](Handler& t) { qvtfhFreeIndex(&t.h, 12); }},
      {"create a slot", 0, 0, zeroCount, [](Handler& t) { qvtfhUseIndex(&t.h, 6); }},
      {"hand out an index", 0, 0, zeroCount, handOut},
      {"walk the slots in use", 0, 0, zeroCount, [](Handler& t) { EXPECT_EQ(qvtfhNextUsedIndex(&t.h, 2), kQVNoRowIndex); }},
      {"hand out from a run past the last slot", 1, 1000, "a run passes the table's last row slot (row index 1000)",
       handOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler t;
    t.make(20, {{5, 5}, {13, 2}});
    t.commit();
    uint32_t before[kQVFreeSavedWords];
    qvtfhSaveState(&t.h, before);
    const uint32_t root = t.h.treeRoot;
    ASSERT_EQ(t.h.treeDepth, 1u);
    uint8_t word[4];
    store_be32(word, c.value);
    ASSERT_TRUE(IOWrite(t.h.file, root + 4 * c.word, word, 4));
    t.reopen();
    testing::internal::CaptureStderr();
    c.use(t);
    c.use(t);
    qvtfhFreeIndex(&t.h, 4);
    qvtfhUseIndex(&t.h, 7);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t.h.damaged);
    const std::string where = c.word ? "" : "tree page at " + std::to_string(root) + ": ";
    EXPECT_NE(said.find("is damaged: " + where + c.said), std::string::npos) << said;
    EXPECT_EQ(qvtfhFirstUnused(&t.h), 20u);
    t.commit();
    uint32_t after[kQVFreeSavedWords];
    qvtfhSaveState(&t.h, after);
    const std::vector<uint32_t> empty = {before[0], kKSPageAccessNoPage, before[2], 0, 0, 0};
    EXPECT_EQ(std::vector<uint32_t>(after, after + 6), empty);
    t.endAndReadAgain(false);
    EXPECT_TRUE(t.h.damaged);
  }
}

}  // namespace
