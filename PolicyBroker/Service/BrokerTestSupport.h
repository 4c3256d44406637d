#ifndef ARBITER_BROKERTESTSUPPORT_H
#define ARBITER_BROKERTESTSUPPORT_H

// Helpers of the broker's serving tests (curl and openssl s_client runs).
#include <cstdio>
#include <string>

namespace brokertest {

// Runs `cmd` through the shell; its standard output and error.
inline std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Two upper-case hexadecimal digits per byte, as ns:data carries them.
template <class Bytes>
std::string HexText(const Bytes& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace brokertest

#endif
