/*
 * Takes an IL1 and an IL2 zone through allocation, mark, reset and release in a child run, once
 * per debug level, and searches the captured output for fragments of the trace lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "QVTestSupport.h"

namespace {

// Above debug level 4 the zones write their trace lines to the standard
// output log; at 4 they write nothing.
TEST(ZoneTrace, LinesAboveLevelFour) {
  // One list serves both levels: at 5 each fragment must be found, at 4 each search must end in
  // npos.
  for (int level : {4, 5}) {
    qvtest::ChildResult result = qvtest::RunInChild([level] {
      qvsrvDebugLevel = level;
      QVNodeZones zones;
      zones.il1Zone = il1AllocZone(0);
      il1SetMark(&zones);
      zones.il2Zone = il2AllocZone(4);
      il2SetMark(&zones);
      allocNode(&zones, 8, 3);
      il2ResetZone(&zones);
      il1ReleaseZone(zones.il1Zone, nullptr);
      il2ReleaseZone(zones.il2Zone, nullptr);
    });
    // Checked before the output, since a child that died early could print none of the fragments
    // and so pass for the silence expected at level 4.
    ASSERT_TRUE(result.exitedWith(0));
    const std::string& out = result.out;
    for (const char* line :
         {"il1SetMark, ec=0x", ", freePtr=4", "il2AllocZone, zone=0x", "il2SetMark, ec=0x",
          "allocNode, new IL2 zone, memZone=0x0000000000000000, newZone=0x", "il2ResetZone, zone=0x",
          "il2ReleaseZone, zone->prevZone=0x", "   zone released=0x"})
      EXPECT_EQ(out.find(line) != std::string::npos, level == 5) << level << ": " << line << "\n" << out;
  }
}

}  // namespace
