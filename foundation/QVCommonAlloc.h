// The common allocator: blocks of the default zone, each allocation named by
// a tag such as "QVChar*5" (the tag only appears in the allocation trace).
#pragma once

#include <cstddef>

void* QVCommonMalloc(size_t size, const char* tag);
void* QVCommonCalloc(size_t count, size_t size, const char* tag);
void* QVCommonRealloc(void* block, size_t size, const char* tag);
void QVCommonFree(void* block);
