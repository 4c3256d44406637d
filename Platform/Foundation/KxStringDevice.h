#ifndef KXSTRINGDEVICE_H
#define KXSTRINGDEVICE_H

#include <string>

#include "KxDevice.h"

// A device over a caller-owned string, which must outlive it. Reads start at
// the string's first byte and move forward; writes are appended at its end,
// whatever has been read. Not thread-safe.
class KxStringDevice : public KxDevice {
 public:
  explicit KxStringDevice(std::string& text) : m_text(text) {}

  ssize_t Read(char* buffer, size_t bytes) override;  // 0 once every byte was read
  ssize_t Write(const char* buffer, size_t bytes) override;
  bool Flush() override { return true; }
  void Close() override {}

 private:
  std::string& m_text;
  size_t m_readPos = 0;
};

#endif
