/*
 * Holds one secret and picks its value under a mutex. get calls refreshLocked, which rereads the
 * configuration only when the install root differs from the last one read; after set it does
 * nothing.
 */
#include "KSKeySetting.h"

#include <openssl/crypto.h>

#include <cstring>

#include "KSCipherKey.h"
#include "KSDiagnostics.h"
#include "QVCommonDefs.h"

KSKeySetting::KSKeySetting(const char* configKey, const uint8_t* builtIn, size_t size)
    : configKey_(configKey), size_(size) {
  memcpy(builtIn_, builtIn, size);
  memcpy(value_, builtIn, size);
}

void KSKeySetting::refreshLocked() {
  if (setByProgram_) return;
  const char* root = QVCommonInstallRoot();
  if (!root || rootRead_ == root) return;
  // Stored before the read, so a malformed setting is logged once per root and not at each get.
  rootRead_ = root;
  // Drops the previous root's value, in case the new configuration has no such setting.
  memcpy(value_, builtIn_, size_);
  char text[2 * kMaxSize + 2];
  if (!QVCommonConfigValue(configKey_, text, sizeof text)) return;
  uint8_t bytes[kMaxSize];
  if (kscHexToBytes(text, bytes, size_)) {
    memcpy(value_, bytes, size_);
  } else {
    ksLogMessage("The %s setting is not %zu hex digits; the built-in value is used", configKey_,
                 2 * size_);
  }
  // A plain memset of a buffer about to go out of scope could be optimised away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  OPENSSL_cleanse(text, sizeof text);
}

void KSKeySetting::get(uint8_t* out, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  memcpy(out, value_, count);
}

void KSKeySetting::set(const uint8_t* bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  memcpy(value_, bytes, size_);
  setByProgram_ = true;
}

int KSKeySetting::setText(const char* text) {
  uint8_t bytes[kMaxSize];
  int valid = kscHexToBytes(text, bytes, size_);
  if (valid) set(bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return valid;
}
