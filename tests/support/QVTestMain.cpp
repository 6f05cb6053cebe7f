// Every test binary starts the foundation runtime as a program does.
#include <gtest/gtest.h>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTestSupport.h"

int main(int argc, char** argv) {
  ksInitialize();
  ksthInitializeMain();
  // A child run that tests the table before initialisation asks to skip it.
  if (!qvtest::InChildRun("QV_TEST_NO_KSDEBUG")) KSDebug();
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
