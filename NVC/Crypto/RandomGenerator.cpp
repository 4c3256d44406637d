/*
 * Draws single random bytes from OpenSSL and loads or writes its seed file.
 */
#include "RandomGenerator.h"

#include <openssl/rand.h>

#include "ErrorStackCleanup.h"

namespace kstr {
namespace Crypto {

unsigned char RandomGenerator::operator()() const {
  ErrorStackCleanup cleanup;
  unsigned char b = 0;
  // Only exactly 1 is success; 0 and -1 both become 0 for Test.
  Test(RAND_bytes(&b, 1) == 1 ? 1 : 0);
  return b;
}

// OpenSSL 3 reports errors of both calls as -1, not 0.
void RandomGenerator::LoadFile(std::string filepath, long bytes) {
  ErrorStackCleanup cleanup;
  // The result is a byte count, so any positive value passes.
  Test(RAND_load_file(filepath.c_str(), bytes) > 0 ? 1 : 0);
}

void RandomGenerator::WriteFile(std::string filepath) {
  ErrorStackCleanup cleanup;
  Test(RAND_write_file(filepath.c_str()) > 0 ? 1 : 0);
}

}  // namespace Crypto
}  // namespace kstr
