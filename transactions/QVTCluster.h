// The cluster's part in a commit: distributing a logged transaction to the
// members, ending their prepared transactions and releasing the version
// lock. The cluster itself (joining, members, messages) is not built yet,
// so no database joins one; qvtDistribute refuses with error 518 should it
// ever be reached, and the other two do nothing for a database that has
// not joined.
#pragma once

#include <cstdint>

struct QVTTransaction;

// 1 when every member prepared the transaction, 0 with the transaction's error set.
int qvtDistribute(QVTTransaction* transaction);
void qvtEndMemberTransactions(QVTTransaction* transaction, int commit);
void qvtReleaseCommitting(QVTTransaction* transaction, int committed);
