/*
 * Offers helpers for bounded copies, big-endian bytes, the install path and the debug log, the
 * last two resting on process-wide state. The level file is sought under the install path, so the
 * path must be set before the first debugLog2; with an empty path the file is sought in the
 * working directory.
 */
#include "Utilities.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>

#include "KxApplication.h"

namespace {

constexpr KxErrorCode kMessageId = 0x10010001;
constexpr unsigned kComponent = 0x648001;

std::string g_installPath;
std::atomic<int> g_debugLevel{-1};  // -1: not read yet

int ReadDebugLevel() {
  std::ifstream in(GetInstallPath() + ".DEBUG_LEVEL", std::ios::binary);
  if (!in) return 3;
  char first;
  if (!in.get(first)) return in.eof() ? 0 : 3;  // an empty file gives 0
  // Only the first byte counts, so a file holding "12" gives level 1.
  return first >= '0' && first <= '9' ? first - '0' : 0;
}

}  // namespace

char* copyString(char* destination, int size, const char* source) {
  if (destination == nullptr || size < 1) return destination;
  if (source == nullptr) {
    destination[0] = '\0';
    return destination;
  }
  size_t n = std::strlen(source);
  // One byte is kept for the NUL: with size 5 and 8 characters, n becomes 4 and the NUL lands at
  // index 4.
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(destination, source, n);
  destination[n] = '\0';
  return destination;
}

long tolong(const unsigned char* bytes) {
  if (bytes == nullptr) return 0;
  // The bytes are widened to unsigned before the shift, so a high first byte does not run into a
  // sign bit. FF FF FF FE becomes 0xFFFFFFFE, which the cast below turns into -2.
  uint32_t v = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  return static_cast<int32_t>(v);
}

short toshort(const unsigned char* bytes) {
  if (bytes == nullptr) return 0;
  return static_cast<short>((uint16_t(bytes[0]) << 8) | bytes[1]);
}

unsigned char* tolongbytes(unsigned char* buffer, long value) {
  if (buffer == nullptr) return buffer;
  // The value is taken modulo 2^32, so -123456 is written as FF FE 1D C0.
  uint32_t v = static_cast<uint32_t>(value);
  buffer[0] = static_cast<unsigned char>(v >> 24);
  buffer[1] = static_cast<unsigned char>(v >> 16);
  buffer[2] = static_cast<unsigned char>(v >> 8);
  buffer[3] = static_cast<unsigned char>(v);
  return buffer;
}

unsigned char* toshortbytes(unsigned char* buffer, short value) {
  if (buffer == nullptr) return buffer;
  uint16_t v = static_cast<uint16_t>(value);
  buffer[0] = static_cast<unsigned char>(v >> 8);
  buffer[1] = static_cast<unsigned char>(v);
  return buffer;
}

const std::string& GetInstallPath() { return g_installPath; }

void SetInstallPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) {
    g_installPath = resolved;
    // The test on the last character keeps the root directory as a single "/".
    if (g_installPath.empty() || g_installPath.back() != '/') g_installPath += '/';
  } else if (KxApplication::Exists()) {
    KxApplication::Itself()->Log(kMessageId, kComponent, "Utilities", 260, -1)
        << path + ": must be prefixed with a path.\n" << std::ends;
  }
  if (!g_installPath.empty() && ::chdir(g_installPath.c_str()) != 0) {
    // The directory went away since it was resolved; nothing more to do here.
  }
}

void debugLog2(int level, const char* text) {
  int debugLevel = g_debugLevel.load();
  if (debugLevel < 0) {
    debugLevel = ReadDebugLevel();
    g_debugLevel.store(debugLevel);
  }
  // Level 0 passes whatever the file says, since the lowest debug level is 0.
  if (level > debugLevel || !KxApplication::Exists()) return;
  const char* prefix = level == 1 ? "Error: " : level == 2 ? "Warning: " : level == 3 ? "Info: " : "";
  KxApplication::Itself()->Log(kMessageId, kComponent, "Utilities", 107, -1)
      << std::string(prefix) + (text ? text : "") << std::ends;
}

void debugLogReset() { g_debugLevel.store(-1); }
