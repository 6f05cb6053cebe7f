#include "QVStringZone.h"

#include <cstring>

#include "QVCommonAlloc.h"
#include "QVTokenParser.h"

QVStringZone* qvszAllocZone(uint32_t size, QVStringZone* older) {
  if (size == 0) size = QVSZ_BLOCK_SIZE;
  auto* zone = static_cast<QVStringZone*>(
      qvtpAllocate(offsetof(QVStringZone, storage) + size_t{size} + 3, "QVStringZone"));
  memset(zone, 0, offsetof(QVStringZone, storage) + size_t{size} + 3);
  zone->capacity = size;
  zone->older = older;
  return zone;
}

char* qvszAllocIn(QVStringZone** head, QVStringZone** spares, uint32_t n) {
  QVStringZone* zone = *head;
  if (!zone || zone->capacity - zone->used < n) {
    QVStringZone* spare = *spares;
    if (spare) {
      *spares = spare->older;
      if (spare->capacity < n) {
        QVCommonFree(spare);
        spare = nullptr;
      }
    }
    if (spare) {
      spare->older = zone;
      zone = spare;
    } else {
      zone = qvszAllocZone(n + QVSZ_BLOCK_SIZE, zone);
    }
    *head = zone;
  }
  char* bytes = zone->storage + zone->used;
  zone->used += n;
  return bytes;
}

void qvszReleaseChain(QVStringZone* head) {
  while (head) {
    QVStringZone* older = head->older;
    QVCommonFree(head);
    head = older;
  }
}

QVStringZone* qvszResetChain(QVStringZone* head, QVStringZone** spares) {
  if (!head) return nullptr;
  // Walking newest to oldest and pushing each block in front leaves the
  // spares oldest first, ahead of any spares left from before.
  while (head->older) {
    QVStringZone* older = head->older;
    memset(head->storage, 0, head->used);
    head->used = 0;
    head->older = *spares;
    *spares = head;
    head = older;
  }
  // Bytes beyond used were never written, so only the used ones need zeroing.
  memset(head->storage, 0, head->used);
  head->used = 0;
  return head;
}
