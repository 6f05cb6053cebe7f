// The privilege cache's reads of the catalogue.
#include "KSDiagnostics.h"
#include "QVPrivilegeCache.h"

QVPrivilegeEntry* qvpchkReadCatalogue(QVExecuteContext*, int32_t grantee, int32_t table) {
  ksLogMessage("Privileges of grantee %d on table %d cannot be read: no catalogue", grantee, table);
  return nullptr;
}
