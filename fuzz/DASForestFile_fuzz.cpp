// libFuzzer target: a directory agent forest file ("das.json", written by
// administrators) through both of its readers. Every input must be read or
// refused; a plain password is protected and the file rewritten in place.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "KxDASIniParams.h"

// The sanitizer's quarantine of freed memory: 32 MiB instead of 256. An
// input frees far less, so a use after free within an input is still caught;
// with 256 MiB every allocation came from cold memory, page faults included,
// and that was most of the time an input took.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kxfuzz::EnterScratchDir();
  // No das.ini in the scratch directory: the parameters keep their defaults.
  // One object per input: the LDAP forest map only gains servers, so an
  // object kept for the run made each input copy every earlier input's
  // servers (twice), slower and slower.
  KxDASIniParams params;
  const kxfuzz::InputFile file(data, size, "das.json");
  DASDirectoryForestList_wt forests;
  params.ReadJsonFileDASForest(file.Path(), forests);
  params.ReadJsonFileLDAPForest(file.Path());
  return 0;
}
