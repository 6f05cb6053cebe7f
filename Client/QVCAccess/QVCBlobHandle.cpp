#include "QVCBlobHandle.h"

#include <cstdlib>
#include <cstring>

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}
}  // namespace

extern "C" {

QVCBlobHandle* qvcbhInitWithHandle(const char* text) {
  if (!text || strlen(text) != QVC_BLOB_HANDLE_LENGTH) return nullptr;
  auto* handle = static_cast<QVCBlobHandle*>(malloc(QVC_BLOB_HANDLE_LENGTH + 1));
  if (handle) memcpy(handle, text, QVC_BLOB_HANDLE_LENGTH + 1);
  return handle;
}

QVCBlobHandle* qvcbhMakeCopy(const QVCBlobHandle* handle) { return handle ? qvcbhInitWithHandle(handle) : nullptr; }

const char* qvcbhGetHandle(const QVCBlobHandle* handle, char* buffer) {
  if (!handle) {
    if (buffer) buffer[0] = 0;
    return buffer ? buffer : "";
  }
  if (!buffer) return handle;
  memcpy(buffer, handle, QVC_BLOB_HANDLE_LENGTH + 1);
  return buffer;
}

int qvcbhBlobSize(const QVCBlobHandle* handle) {
  if (!handle || strlen(handle) != QVC_BLOB_HANDLE_LENGTH) return 0;
  unsigned size = 0;
  for (int i = 18; i < 26; i++) size = size * 16 + static_cast<unsigned>(hexValue(handle[i]));
  return static_cast<int>(size);
}

const char* qvcbhDescription(const QVCBlobHandle* handle) { return handle; }

void qvcbhRelease(QVCBlobHandle* handle) {
  if (handle && handle != qvcNull()) free(handle);
}

void* qvcNull(void) { return nullptr; }

}  // extern "C"
