// The build-table hooks of fetch preparation, filled by the grouping, set
// operation and ordering modules, and the end of a build table (contract in
// QVBuildTableAlgorithms.h).
#include "QVBuildTableAlgorithms.h"

#include <cstring>

#include "IL2Kinds.h"
#include "QVBuildTable.h"
#include "QVBuildTableSupport.h"
#include "QVCommonAlloc.h"
#include "QVExecuteContext.h"
#include "QVTTableHandle.h"
#include "QVTableInterface.h"

namespace {

const QVBuildTableHooks kHooks = {
    qvtinf::_prepareGrouping,
    qvtinf::_indexAllColumns,
    // DISTINCT set functions are counted by sort-based grouping itself.
    nullptr,
    qvtinf::_fillSetOperation,
    qvtinf::_accumulateGroup,
    qvtinf::_finishGrouping,
    qvtinf::_sortRows,
    qvtinf::_sortSingleTable,
    // Outer-join padding is fetch preparation's own.
    nullptr,
};

}  // namespace

void qvtinfInstallBuildTableWork() { qvtinfSetBuildTableHooks(&kHooks); }

void qvtinfDropBuildTable(QVTableInterface* t) {
  if (!t) return;
  qvbuild::freeGroupingPlan(t);
  if (IL2Atom** pointed = t->pointedColumns) {
    // Backwards: a descriptor pointed twice gets its first copy last.
    for (int32_t k = t->eplc - 1; k >= 0; k--) {
      IL2Atom* target = pointed[2 * k];
      IL2Atom* copy = pointed[2 * k + 1];
      if (target && copy) memcpy(target, copy, il2WordCount(copy) * sizeof(uint64_t));
      QVCommonFree(copy);
    }
    QVCommonFree(pointed);
    t->pointedColumns = nullptr;
  }
  // A build table is the interface's own: made by fetch preparation, read
  // by nothing else once the interface goes. One whose transaction ended
  // went with it: it is not in the context's transaction any more.
  if (t->table && t->metapk == IL2NoKey && t->privilegeExempt && !t->baseTableVariant) {
    qvtDropTemporaryTable(t->context ? t->context->transaction : nullptr, t->table);
    t->table = nullptr;
  }
}
