#ifndef KXFUZZ_FUZZSUPPORT_H
#define KXFUZZ_FUZZSUPPORT_H

// Helpers shared by the fuzz targets. Linked into every target (libFuzzer
// build and corpus replay), this library also:
//  - limits each allocation made while one input runs to what its length
//    justifies (kFixedBytes + kBytesPerInputByte * size); a bigger one is
//    reported with its stack and aborts, as a crash would;
//  - answers host-name lookups offline (numeric addresses only), so no
//    target ever waits on the resolver.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kxfuzz {

constexpr std::size_t kFixedBytes = 2u << 20;
constexpr std::size_t kBytesPerInputByte = 256;

// A process-wide scratch directory (created on first use, removed at exit),
// in /dev/shm when it is writable (a memory file system), else the temporary
// directory.
const std::string& ScratchDir();

// Makes the scratch directory the working directory (for parsers that write
// beside themselves); once per process.
void EnterScratchDir();

// Writes the bytes to a file in the scratch directory; removes it again.
class InputFile {
 public:
  InputFile(const std::uint8_t* data, std::size_t size, const std::string& name = "input");
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// Reports a broken property of the parser and aborts (a finding).
[[noreturn]] void Fail(const char* what);
inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

}  // namespace kxfuzz

#endif
