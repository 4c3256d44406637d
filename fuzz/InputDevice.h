#ifndef KXFUZZ_INPUTDEVICE_H
#define KXFUZZ_INPUTDEVICE_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "KxDevice.h"

namespace kxfuzz {

// Reads the input and drops what is written: replies must not be read back
// as requests (a reply can parse as a request, and would feed itself
// without end). The input outlives the device.
class InputDevice : public KxDevice {
 public:
  explicit InputDevice(const std::string& input) : m_input(input) {}
  ssize_t Read(char* buffer, size_t bytes) override {
    const std::size_t n = std::min(bytes, m_input.size() - m_pos);
    std::memcpy(buffer, m_input.data() + m_pos, n);
    m_pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Write(const char*, size_t bytes) override { return static_cast<ssize_t>(bytes); }
  bool Flush() override { return true; }
  void Close() override {}

 private:
  const std::string& m_input;
  std::size_t m_pos = 0;
};

}  // namespace kxfuzz

#endif
