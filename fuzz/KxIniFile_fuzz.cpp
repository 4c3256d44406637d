// Ini file reading over a file made from the input, and one write: setting a
// new key keeps every other entry of the section and reads back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "KxIniFile.h"
#include <strings.h>

namespace {

bool HasKey(const KxIniFile::NameValueMap_t& entries, const std::string& key) {
  for (const auto& [name, value] : entries)
    if (strcasecmp(name.c_str(), key.c_str()) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kxfuzz::InputFile file(data, size, "fuzz.ini");
  const std::string& path = file.Path();

  KxIniFile ini;
  if (ini.Open(path, false)) {
    std::string s;
    int i = 0;
    bool b = false;
    ini.GetString("Port", s);
    ini.GetInt("Port", i, 1, 65535);
    ini.GetBoolean("Enabled", b);
    ini.Close();
  }

  const std::string key = "kx-fuzz-key", value = "a = b ; c";
  KxIniFile::NameValueMap_t before;
  if (!KxIniFile::GetIniFileSectionEntries(path, "", before) || HasKey(before, key)) return 0;
  kxfuzz::Check(KxIniFile::SetIniFileStringValue(path, "", key, value), "writing a key failed");
  std::string read;
  kxfuzz::Check(KxIniFile::GetIniFileStringValue(path, "", key, read) && read == value, "written key did not read back");
  KxIniFile::NameValueMap_t after;
  kxfuzz::Check(KxIniFile::GetIniFileSectionEntries(path, "", after), "section vanished after a write");
  after.erase(key);
  kxfuzz::Check(after == before, "a write changed other entries");
  return 0;
}
