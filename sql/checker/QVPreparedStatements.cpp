/*
 * Keeps a session's packed statement lists in a vector whose index is the handle. A caller finds
 * the store through qvsesPreparedStatementsOf, adds a list to get a handle, and reads or drops the
 * list by that handle. An empty entry is the sole mark of a dropped handle, so no live list may be
 * empty.
 */
#include "QVPreparedStatements.h"

#include <new>
#include <vector>

#include "QVExecuteContext.h"
#include "QVSessionErrors.h"

struct QVPreparedStatements {
  std::vector<std::vector<uint8_t>> entries;  // empty: dropped
};

namespace {

const QVPreparedServices kNone{};
const QVPreparedServices* gServices = &kNone;

}  // namespace

// The table is kept by pointer, not copied, so it must outlive its use here; kNone stands in for
// null so that gServices can be read without a test.
void qvpsSetServices(const QVPreparedServices* services) { gServices = services ? services : &kNone; }

QVPreparedStatements* qvpsAlloc() { return new (std::nothrow) QVPreparedStatements{}; }

void qvpsFree(QVPreparedStatements* store) { delete store; }

QVPreparedStatements* qvsesPreparedStatementsOf(QVExecuteContext* context) {
  QVPreparedStatements* store = context->session && gServices->qvsesPreparedStatements
                                    ? gServices->qvsesPreparedStatements(context->session)
                                    : nullptr;
  if (!store) qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, "prepared statements without a session");
  return store;
}

int32_t qvsesAddPreparedStatement(QVPreparedStatements* store, const uint8_t* packed, size_t length) {
  // A zero length is refused because the entry would read as dropped; the size bound keeps the new
  // index within int32_t.
  if (!store || !packed || length == 0 || store->entries.size() >= size_t(INT32_MAX)) return -1;
  try {
    store->entries.emplace_back(packed, packed + length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return int32_t(store->entries.size() - 1);
}

const uint8_t* qvsesPreparedStatement(const QVPreparedStatements* store, int32_t handle, size_t* length) {
  if (length) *length = 0;
  if (!store || handle < 0 || size_t(handle) >= store->entries.size()) return nullptr;
  const std::vector<uint8_t>& entry = store->entries[size_t(handle)];
  if (length) *length = entry.size();
  // The bytes stay in place while other lists are added, because growing the outer vector moves
  // the inner ones with their buffers; dropping this handle ends the pointer's life.
  return entry.empty() ? nullptr : entry.data();
}

void qvsesDropPreparedStatement(QVPreparedStatements* store, int32_t handle) {
  if (!store || handle < 0 || size_t(handle) >= store->entries.size()) return;
  // The swap gives the memory back, where clear() would keep the capacity. With handles 0, 1 and
  // 2, dropping 1 leaves 2 valid; once 0 and 2 are dropped too, the next handle is 0.
  std::vector<uint8_t>().swap(store->entries[size_t(handle)]);
  if (qvpsLiveCount(store) == 0) store->entries.clear();
}

int32_t qvpsLiveCount(const QVPreparedStatements* store) {
  int32_t live = 0;
  if (store)
    for (const std::vector<uint8_t>& entry : store->entries) live += entry.empty() ? 0 : 1;
  return live;
}
