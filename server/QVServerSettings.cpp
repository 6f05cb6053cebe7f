/*
 * Replaces the process-wide settings by whole-struct copy, keeping exactly one owner for the
 * cluster description.
 */
#include "QVServerSettings.h"

#include "QVCPList.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"

QVServerSettings qvsrvSettings;

void qvsrvPublishSettings(QVServerSettings* settings) {
  QVCPList* old = qvsrvSettings.clusterDescription;
  qvsrvSettings = *settings;
  settings->clusterDescription = nullptr;
  // Republishing the list already held must not release it: the record still points there.
  if (old && old != qvsrvSettings.clusterDescription) qvcplRelease(old);
  qvsrvDebugLevel = qvsrvSettings.debugLevel;
  qvsrvRowLevelPrivileges = qvsrvSettings.rowPrivileges;
}

void qvsrvResetSettings() {
  QVServerSettings defaults;
  qvsrvPublishSettings(&defaults);
}
