// While index choice is not built no index list exists: every offer is
// declined, so the WHERE stage keeps every component in a where list.
#include <gtest/gtest.h>

#include "QVIndexLists.h"
#include "QVTableInterface.h"

namespace {

TEST(IndexListSeam, NoListIsMadeAndNothingIsTaken) {
  ASSERT_EQ(qvqoptIndexListsEnabled, 0);
  EXPECT_EQ(qvqoptAllocIndexList(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(qvqoptReceiveComponent(nullptr, nullptr, 2, nullptr, nullptr), 0);
  EXPECT_EQ(qvqoptTrimIndexes(nullptr, 0), 0);
  EXPECT_EQ(qvqoptBestIndex(nullptr, 1), 0);
  EXPECT_EQ(qvqoptJoinPartners(nullptr), nullptr);
}

}  // namespace
