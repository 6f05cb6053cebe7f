// The switch that turns index lists off: no list is made, every offer is
// declined and every operation accepts the missing list.
#include <gtest/gtest.h>

#include "QVIndexLists.h"
#include "QVTableInterface.h"

namespace {

TEST(IndexListSwitch, OffMakesNoListAndEveryOperationTakesNone) {
  ASSERT_EQ(qvqoptIndexListsEnabled, 1);
  qvqoptIndexListsEnabled = 0;
  QVExecuteContext* context = reinterpret_cast<QVExecuteContext*>(&context);  // never read while off
  EXPECT_EQ(qvqoptAllocIndexList(context, nullptr, nullptr), nullptr);
  qvqoptIndexListsEnabled = 1;
  EXPECT_EQ(qvqoptReceiveComponent(nullptr, nullptr, 2, nullptr, nullptr), 0);
  EXPECT_EQ(qvqoptTrimIndexes(nullptr, 0), 0);
  EXPECT_EQ(qvqoptBestIndex(nullptr, 1), 0);
  EXPECT_EQ(qvqoptJoinPartners(nullptr), nullptr);
  EXPECT_EQ(qvtSelectViaBestIndex(nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
