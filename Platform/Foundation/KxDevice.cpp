/*
 * Builds the all-or-nothing transfers of a byte device on the partial Read and Write that a
 * subclass supplies. An integer write packs the value into a local buffer and sends it through
 * WriteExactly; an integer read fills such a buffer through ReadExactly before unpacking it. Both
 * directions share one loop, which moves every byte or throws.
 */
#include "KxDevice.h"

#include <string>

#include "KxEndian.h"
#include "KxException.h"

namespace {

// Calls `move` until all bytes went through; throws when it makes no progress.
template <class Byte, class Move>
void Exactly(Byte* buffer, size_t bytes, const char* what, Move move) {
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = move(buffer + done, bytes - done);
    // Zero counts as failure too, since a device that keeps returning 0 would loop here forever.
    // Stopped after 3 of 4 bytes, the message ends in "3 of 4 bytes".
    if (n <= 0) {
      throw KxStreamException(what + std::to_string(done) + " of " + std::to_string(bytes) + " bytes");
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

KxDevice::~KxDevice() = default;

bool KxDevice::Seek(ssize_t, int) { return false; }

ssize_t KxDevice::Tell() { return -1; }

void KxDevice::WriteExactly(const char* buffer, size_t bytes) {
  Exactly(buffer, bytes, "KxDevice::WriteExactly: wrote ", [this](const char* p, size_t n) { return Write(p, n); });
}

void KxDevice::WriteUInt64(std::uint64_t value) {
  char b[8];
  kx_endian::Put64(b, value);
  WriteExactly(b, sizeof b);
}

void KxDevice::WriteUInt32(std::uint32_t value) {
  char b[4];
  kx_endian::Put32(b, value);
  WriteExactly(b, sizeof b);
}

void KxDevice::WriteUInt16(std::uint16_t value) {
  char b[2];
  kx_endian::Put16(b, value);
  WriteExactly(b, sizeof b);
}

void KxDevice::ReadExactly(char* buffer, size_t bytes) {
  Exactly(buffer, bytes, "KxDevice::ReadExactly: read ", [this](char* p, size_t n) { return Read(p, n); });
}

std::uint64_t KxDevice::ReadUInt64() {
  char b[8];
  ReadExactly(b, sizeof b);
  return kx_endian::Get64(b);
}

std::uint32_t KxDevice::ReadUInt32() {
  char b[4];
  ReadExactly(b, sizeof b);
  return kx_endian::Get32(b);
}

std::uint16_t KxDevice::ReadUInt16() {
  char b[2];
  ReadExactly(b, sizeof b);
  return kx_endian::Get16(b);
}
