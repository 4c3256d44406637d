// The five index files beside the master database, each opened from a file
// made from the input as the database object opens a kept index: mapped,
// verified against the values its own header names, then searched. The
// first byte picks the index (and whether the file is enciphered); the last
// bytes are the searched key.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "KxDBException.h"
#include "KxException.h"
#include "KxHostnameIndex.h"
#include "KxIPIndex.h"
#include "KxIPRangeIndex.h"
#include "KxIPv6Index.h"
#include "KxInetAddress.h"
#include "KxSiteIndex.h"

namespace {

constexpr unsigned kBlockSize = 512;
constexpr unsigned kMaxMemory = 1 << 20;

std::uint32_t Word(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

template <class Index>
void Open(Index& index, const std::string& path, bool encrypted, const std::uint8_t* data, std::size_t size) {
  index.Map(path, kBlockSize, kMaxMemory, encrypted, true);
  // Plain files only: an enciphered header's words are not the input's.
  if (!encrypted && size >= 20) index.Verify(Word(data + 8), Word(data + 12), Word(data + 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + 4) return 0;
  const unsigned kind = data[0] % 5;
  const bool encrypted = (data[0] & 0x80) != 0;
  std::uint32_t key;
  std::memcpy(&key, data + size - 4, 4);
  const std::uint8_t* file = data + 1;
  const std::size_t fileSize = size - 1 - 4;
  kxfuzz::InputFile input(file, fileSize, "index");
  const std::string& path = input.Path();

  try {
    std::uint32_t site = 0;
    switch (kind) {
      case 0: {
        KxIPIndex index;
        Open(index, path, encrypted, file, fileSize);
        index.FindIp(key, site);
        break;
      }
      case 1: {
        KxIPRangeIndex index;
        Open(index, path, encrypted, file, fileSize);
        index.FindIp(key, site);
        break;
      }
      case 2: {
        KxIPv6Index index;
        Open(index, path, encrypted, file, fileSize);
        IPv6IndexKey_t v6 = {{key, ~key, key, 0}};
        index.FindIp(v6, site);
        index.FindIp(KxInetAddress(key, 0), site);
        break;
      }
      case 3: {
        KxHostnameIndex index;
        Open(index, path, encrypted, file, fileSize);
        const std::string name(reinterpret_cast<const char*>(data + size - 4), 4);
        std::vector<HostnameIndexValue_t> found;
        index.FindHostname(name, found);
        index.FindDomain(name, found);
        break;
      }
      case 4: {
        KxSiteIndex index;
        Open(index, path, encrypted, file, fileSize);
        std::uint32_t count = 0;
        KxSiteIndex::Reference ref;
        KxSiteIndex::substringRangeList_t ranges;
        index.GetIndexOffsets(key, count, ref, &ranges);
        break;
      }
    }
  } catch (const KxDBException&) {
    // Refused: the database object rebuilds the index.
  }
  return 0;
}
