// DefinitionTest with sessions of several users taking turns on the one
// database, as their connections would, for the privilege statements.
#pragma once

#include <string>

#include "DefinitionFixture.h"

namespace qvprivtest {

class PrivilegeTest : public qvdeftest::DefinitionTest {
 protected:
  // Commits, ends the session and opens one of the user.
  void as(const char* user) {
    ok("COMMIT");
    qvlocalClose(session_);
    std::string why;
    session_ = qvlocalOpen(&db_, user, &why);
    if (!session_) FAIL() << why;
    context = session_->context;
  }
  int32_t userKey(const char* name) {
    transaction();
    QVTRow* r = qvcatRowByName(context, qvcatTableId(context, QVBT_USERS), name, 0);
    const int32_t key = qvcatIntColumn(r, 0);
    if (r) qvtReleaseRow(r);
    return key;
  }
};

}  // namespace qvprivtest
