#include "QVTCluster.h"

#include "KSDiagnostics.h"
#include "QVTTransaction.h"

int qvtDistribute(QVTTransaction* transaction) {
  ksLogMessage("%s", "qvtDistribute: this server cannot distribute a transaction to a cluster");
  qvtSetError(transaction, QVTErrorClusterFailed);
  return 0;
}

void qvtEndMemberTransactions(QVTTransaction*, int) {}

void qvtReleaseCommitting(QVTTransaction* transaction, int) {
  // Nothing for a database that is not a cluster member, and none can be one yet.
  if (!transaction->database->cluster.name) return;
  ksBugCheck("qvtReleaseCommitting: cluster membership without a cluster layer");
}
