// A FETCH read once for a row-by-row loop (see the header).
#include "QVKeptFetch.h"

#include <cstring>
#include <new>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "QVExecuteContext.h"
#include "QVParseStatements.h"

// Matches byte for byte, so a change of letter case or spacing means a new reading. The lengths
// are compared before memcmp, which then never reads past either text.
IL1Atom* qvkfReused(const QVKeptFetch* kept, const QVExecuteContext* context, const char* text, size_t length) {
  if (!kept || !kept->list || context->dialect != kept->dialect || length != kept->text.size() ||
      std::memcmp(text, kept->text.data(), length) != 0)
    return nullptr;
  return kept->list;
}

// The list lives in the zones, so both pointers are cleared together; qvkfReused finds no list
// afterwards and returns null whatever dialect is left.
void qvkfRelease(QVKeptFetch* kept) {
  if (QVNodeZones* zones = kept->zones) {
    il1ReleaseZone(zones->il1Zone, nullptr);
    il2ReleaseZone(zones->il2Zone, nullptr);
    delete zones;
  }
  kept->zones = nullptr;
  kept->list = nullptr;
  kept->text.clear();
}

void qvkfRemember(QVKeptFetch* kept, QVExecuteContext* context, const char* text, size_t length, IL1Atom* list,
                  bool clean) {
  // A list of two or more statements gives null here and is turned down below.
  IL1Atom* statement = list && !il1ListNext(list) ? il1ListItem(list) : nullptr;
  if (!statement || il1Kind(statement) != QVNODE_FETCH || il1Child(statement, 3) || context->nextPlaceholder != 0 ||
      !clean || context->errorCount || context->exceptionCount || context->completionCount)
    return;
  // Comes after the tests, so an unsuitable list costs nothing; from here on a failure leaves the
  // record empty.
  qvkfRelease(kept);
  if (!context->il2Zone) context->il2Zone = il2AllocZone(0);
  const uint8_t* packed = il1PackTree(context, statement);
  kept->zones = new (std::nothrow) QVNodeZones{};
  if (!packed || !kept->zones) return qvkfRelease(kept);
  IL1Atom* copy = il1UnpackTree(kept->zones, packed);
  kept->list = copy ? il1MakeList(kept->zones, copy) : nullptr;
  if (!kept->list) return qvkfRelease(kept);
  kept->text.assign(text, length);
  kept->dialect = context->dialect;
}
