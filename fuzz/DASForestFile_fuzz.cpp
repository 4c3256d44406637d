// libFuzzer target: a directory agent forest file ("das.json", written by
// administrators) through both of its readers. Every input must be read or
// refused; a plain password is protected and the file rewritten in place.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "KxDASIniParams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kxfuzz::EnterScratchDir();
  // No das.ini in the scratch directory: the parameters keep their defaults.
  static KxDASIniParams* params = new KxDASIniParams;  // one for the run, never freed
  const kxfuzz::InputFile file(data, size, "das.json");
  DASDirectoryForestList_wt forests;
  params->ReadJsonFileDASForest(file.Path(), forests);
  params->ReadJsonFileLDAPForest(file.Path());
  return 0;
}
