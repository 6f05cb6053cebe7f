// The routine cache's one map, filled and read by sessions on several
// threads: what is served is what was kept, stamps and databases apart.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckExpression.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVRoutineCache.h"

namespace {

// A procedure of key 40 + n with n INTEGER parameters named P<i>, granted to
// user 3.
QVRoutineCandidate procedure(QVExecuteContext* context, int n) {
  // For n = 2 this gives P0 and P1 at positions 1 and 2 in a procedure of key 42; for n = 0 the
  // list is empty.
  IL2Atom* list = il2MakeList(context, uint32_t(n));
  for (int i = 0; i < n; i++)
    il2SetListItem(list, i,
                   il2Make7(context, IL2KindRoutineParameter, qviswNumericType(context, QVTypeInteger, 31, 0), 100 + i,
                            i + 1, il2MakeStringFromText(context, ("P" + std::to_string(i)).c_str()), 40 + n, 0,
                            nullptr));
  return {il2Make2(context, IL2KindProcedure, 40 + n, list), {3}};
}

QVCatalogueStamp stampOf(int32_t transaction) {
  QVCatalogueStamp stamp;
  stamp.valid = true;
  stamp.transaction = transaction;
  stamp.counters[0] = 5;
  return stamp;
}

TEST(RoutineCache, ServedOnlyUnderTheSameStamp) {
  qviswFlushRoutineCache();
  QVExecuteContext context{};
  context.il2Zone = il2AllocZone(0);
  // The two candidates are kept as one entry and served together in this order, so the first one
  // served has key 40 + 2 = 42.
  qviswCacheRoutines(&context, 2, "P", "PROCEDURE", stampOf(7), {procedure(&context, 2), procedure(&context, 1)});
  std::vector<QVRoutineCandidate> served;
  ASSERT_TRUE(qviswCachedRoutines(&context, 2, "P", "PROCEDURE", stampOf(7), &served));
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(il2Kind(served[0].routine), IL2KindProcedure);
  EXPECT_EQ(il2SlotInt(served[0].routine, IL2ProcedureSlotKey), 42);
  IL2Atom* parameters = il2Slot(served[0].routine, IL2ProcedureSlotParameters);
  ASSERT_EQ(il2ListCount(parameters), 2);
  IL2Atom* second = il2ListItem(parameters, 1);
  EXPECT_STREQ(il2SlotStringText(second, IL2RoutineParameterSlotName), "P1");
  EXPECT_EQ(il2SlotInt(second, IL2RoutineParameterSlotPosition), 2);
  EXPECT_EQ(il2TypeCode(il2Slot(second, IL2RoutineParameterSlotType)), QVTypeInteger);
  // The grantees are kept with each candidate, beside its tree.
  EXPECT_EQ(served[1].grantees, std::vector<int32_t>{3});

  // Each of the three stamps differs from the kept one in a single thing: the transaction, one
  // counter or the valid flag. Any of these is enough for a miss.
  QVCatalogueStamp moved = stampOf(7);
  moved.counters[3] = 1;  // the privileges table was written
  QVCatalogueStamp invalid = stampOf(7);
  invalid.valid = false;
  for (const QVCatalogueStamp& other : {stampOf(8), moved, invalid})
    EXPECT_FALSE(qviswCachedRoutines(&context, 2, "P", "PROCEDURE", other, &served));
  // Now the stamp is right and the other parts of the lookup are changed one at a time; each must
  // match as well.
  EXPECT_FALSE(qviswCachedRoutines(&context, 2, "P", "FUNCTION", stampOf(7), &served));
  EXPECT_FALSE(qviswCachedRoutines(&context, 3, "P", "PROCEDURE", stampOf(7), &served));
  EXPECT_FALSE(qviswCachedRoutines(&context, 2, "Q", "PROCEDURE", stampOf(7), &served));
  qvaRelease(context.referencedObjects);
  il2ReleaseZone(context.il2Zone, nullptr);
  qviswFlushRoutineCache();
}

TEST(RoutineCacheThreads, ConcurrentFillAndServe) {
  // The map is shared by the whole process, and the count at the end is exact only if it starts
  // empty.
  qviswFlushRoutineCache();
  auto worker = [](int seed, int* served) {
    QVExecuteContext context{};
    context.il2Zone = il2AllocZone(0);
    for (int round = 0; round < 200; round++) {
      // There are eight names, R0 to R7, and Rn has n parameters, so the parameter count shows
      // whether a thread was given the entry of another name.
      const int n = (round + seed) % 8;
      const std::string name = "R" + std::to_string(n);
      std::vector<QVRoutineCandidate> found;
      if (qviswCachedRoutines(&context, 2, name.c_str(), "PROCEDURE", stampOf(7), &found)) {
        (*served)++;
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(il2ListCount(il2Slot(found[0].routine, IL2ProcedureSlotParameters)), n);
      } else {
        qviswCacheRoutines(&context, 2, name.c_str(), "PROCEDURE", stampOf(7), {procedure(&context, n)});
      }
    }
    qvaRelease(context.referencedObjects);
    il2ReleaseZone(context.il2Zone, nullptr);
  };
  constexpr int kThreads = 4;
  int served[kThreads] = {};
  std::vector<std::thread> threads;
  // Each thread gets an element of its own to count in, and the elements are added up only after
  // the joins.
  for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, t, served + t);
  for (std::thread& thread : threads) thread.join();
  // Each name is kept once whoever kept it; the rest of the rounds served.
  int total = 0;
  for (int n : served) total += n;
  // How many rounds are served depends on how the threads interleave, so no exact number is asked
  // for.
  EXPECT_GT(total, 0);
  // In 200 rounds each thread goes through the eight names 25 times, so each name has its entry by
  // now.
  EXPECT_EQ(qviswRoutineCacheCount(), 8u);
  qviswFlushRoutineCache();
}

}  // namespace
