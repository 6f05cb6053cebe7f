#include "QVCommonAlloc.h"

#include "KSZone.h"

void* QVCommonMalloc(size_t size, const char*) { return ksZoneMalloc(nullptr, size); }
void* QVCommonCalloc(size_t count, size_t size, const char*) { return ksZoneCalloc(nullptr, count, size); }
void* QVCommonRealloc(void* block, size_t size, const char*) { return ksZoneRealloc(nullptr, block, size); }
void QVCommonFree(void* block) { ksZoneFree(nullptr, block); }
