// Directory identities from text ("LDAP://server dc=corp,dc=com/cn=x", as the
// directory agent and policies send them), the input read as UTF-8 and as
// raw 32-bit characters.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "FuzzSupport.h"
#include "KxDirectoryPath.h"
#include "KxUTF8String.h"

namespace {

void Exercise(const KxWString& text) {
  KxDirectoryPath path(text);
  (void)KxDirectoryPath::KxDirectoryPathHasher()(path);
  KxDirectoryPath rebuilt(path.getDSType(), path.getServerName(), path.getDomain(), path.getEnd());
  (void)(rebuilt == path);
  for (const KxWString& d : path.getDomains()) kxfuzz::Check(d.size() <= text.size(), "domain longer than the path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Exercise(makeWideString(std::string_view(reinterpret_cast<const char*>(data), size)));

  KxWString wide;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t c;
    std::memcpy(&c, data + i, 4);
    wide.push_back(static_cast<wchar_t>(c & 0x7FFFFFFF));
  }
  Exercise(wide);
  return 0;
}
