// The master database from a file made from the input, loaded as the
// service's factory loads a downloaded one: the container and its header,
// the index build over every site record, and each section loader. The five
// index files are finished one after another: threads per input cost more
// than the build of a few kilobytes.
// The header checksum is put right first (bytes 4-7: CRC-32 of the rest from
// byte 8), so mutations reach the sections instead of stopping there.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "FuzzSupport.h"
#include "KxCRC.h"
#include "KxCategoryAgent.h"
#include "KxDBException.h"
#include "KxDBSaver.h"
#include "KxDatabase.h"
#include "KxDatabase_70.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "cKXException.h"

// The sanitizer's quarantine of freed memory: 32 MiB instead of 256. An
// input frees far less, so a use after free within an input is still caught;
// with 256 MiB every allocation came from cold memory, page faults included,
// and that was most of the time an input took.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

namespace {

struct Process {
  KxCategoryAgent category;
  KxPolicyAgent policy;
  KxDBSaver saver;
  Process() {
    kxfuzz::EnterScratchDir();  // index files are built in the working directory
    category.setYourself();
    policy.setYourself();
    // Small run buffers: each comes from the sanitizer's pools rather than a
    // mapping of its own (mapping and unmapping per input cost more than the
    // build), and an input of a few kilobytes can fill more than one run, so
    // the merge of runs is reached.
    KxQRMSvrIniParameters::setDBLoadMaxMemUsage(1 << 10, 1 << 10, 1 << 10);
  }
};

// File buffers of the load and the index build: the default 64 KiB each,
// zero-filled, for some twenty files per input cost more than the rest of the
// load; inputs of a few kilobytes still cross buffer boundaries.
constexpr long kFileBufferSize = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Process process;
  std::vector<std::uint8_t> bytes(data, data + size);
  if (bytes.size() >= 8) {
    const std::uint32_t crc = KxCRC::Crc32Buffer(bytes.data() + 8, bytes.size() - 8);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  }
  kxfuzz::InputFile input(bytes.data(), bytes.size(), "master.ddb");

  try {
    KxDatabase_70 db(KxDatabase::KX_DDB_TYPE_MAIN, false, false, false, /*parallelIndexBuild=*/false,
                     kFileBufferSize);
    db.Initialize();
    db.Load(input.Path(), process.saver, nullptr);
  } catch (const KxDBException&) {
  } catch (const cKXException&) {
  } catch (const std::exception&) {
    // A pattern that does not compile fails the load with the expression
    // library's own exception; the service's loader catches every kind.
  }
  return 0;
}
