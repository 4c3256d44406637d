/*
 * Path, host name and text encoding helpers over the C library. Failing system calls become
 * SysException with errno, while the path splitting and joining work on the text alone and never
 * look at the disk.
 */
#include "SysFunctions.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "BasicException.h"

namespace kstr {

void TrackMemoryLeaks(bool) {}

std::string CanonicalizePath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw SysException("realpath", errno);
  return resolved.get();
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  // A slash at position 0 is kept as the directory "/", since substr(0, 0) would turn an absolute
  // path into a relative one. A trailing slash gives an empty name: "a/b/" becomes ("a/b", "").
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || (!name.empty() && name[0] == '/')) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string sys_gethostname() {
  // One byte more than gethostname is told of, so the last zero stays as terminator even for a
  // name that fills the rest.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) throw SysException("gethostname", errno);
  return buf;
}

namespace {

// Length of the valid UTF-8 sequence at `p`, or 0.
std::size_t Utf8Length(const unsigned char* p, std::size_t left) {
  std::size_t n;
  if (p[0] < 0x80) return 1;
  // Lead bytes C0 and C1 are refused because they could only start overlong forms of ASCII; those
  // above F4 would pass U+10FFFF.
  if ((p[0] & 0xE0) == 0xC0 && p[0] >= 0xC2) n = 2;
  else if ((p[0] & 0xF0) == 0xE0) n = 3;
  else if ((p[0] & 0xF8) == 0xF0 && p[0] <= 0xF4) n = 4;
  else return 0;
  if (n > left) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string SystemToUTF8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = Utf8Length(p + i, text.size() - i);
    if (n) {
      out.append(text, i, n);
      i += n;
    } else {
      // Bytes below 0x80 never get here, so two output bytes are enough: a lone E9 becomes C3 A9.
      // Only one input byte is consumed, and the next one is tested afresh.
      out += static_cast<char>(0xC0 | (p[i] >> 6));
      out += static_cast<char>(0x80 | (p[i] & 0x3F));
      ++i;
    }
  }
  return out;
}

}  // namespace kstr
