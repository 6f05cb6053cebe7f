// Runs a test body in a child that has given up root for the "nobody" user
// and group, to see permission checks as an ordinary user sees them.
#pragma once

#include <grp.h>
#include <unistd.h>

#include "QVTestSupport.h"

namespace qvtest {

constexpr uid_t kNobody = 65534;

template <typename Body>
ChildResult RunAsNobody(Body body) {
  return RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(90);
    body();
  });
}

}  // namespace qvtest
