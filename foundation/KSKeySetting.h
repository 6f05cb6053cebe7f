// A secret of the installation that has a built-in value: the default cipher
// key and the password digest key. The value is, in order of precedence, the
// one a program set (kept for the rest of the process), the one the
// configuration file gives under the setting's key (hex digits, read again
// whenever the install root changes), or the built-in value. A setting in the
// file that is not exactly the right number of hex digits is reported once
// per root in the log (without its value) and the built-in value is used.
//
// A setting is read and changed under its own mutex, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class KSKeySetting {
 public:
  static constexpr size_t kMaxSize = 32;
  KSKeySetting(const char* configKey, const uint8_t* builtIn, size_t size);
  KSKeySetting(const KSKeySetting&) = delete;
  KSKeySetting& operator=(const KSKeySetting&) = delete;

  // Copies the first count bytes of the value.
  void get(uint8_t* out, size_t count);
  // Sets the value (size bytes) for the rest of the process.
  void set(const uint8_t* bytes);
  // The same from exactly 2 * size hex digits; 0 and nothing changed otherwise.
  int setText(const char* text);

 private:
  void refreshLocked();

  std::mutex mutex_;
  const char* configKey_;
  size_t size_;
  uint8_t builtIn_[kMaxSize];
  uint8_t value_[kMaxSize];
  bool setByProgram_ = false;
  std::string rootRead_;  // the install root whose configuration gave value_
};
