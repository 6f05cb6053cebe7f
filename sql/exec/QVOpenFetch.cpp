// The open-fetch seam (QVOpenFetch.h): the record the program sets, read by
// SELECT. Set before sessions run and only read afterwards.
#include "QVOpenFetch.h"

namespace {

const QVOpenFetchServices kNone{};
const QVOpenFetchServices* gServices = &kNone;

}  // namespace

void qvexecSetOpenFetchServices(const QVOpenFetchServices* services) { gServices = services ? services : &kNone; }

const QVOpenFetchServices* qvexecOpenFetchServices() { return gServices; }
