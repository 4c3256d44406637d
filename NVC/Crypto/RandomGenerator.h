#ifndef KSTR_CRYPTO_RANDOMGENERATOR_H
#define KSTR_CRYPTO_RANDOMGENERATOR_H

#include <string>

namespace kstr {
namespace Crypto {

// OpenSSL's random generator. Failures throw Exception.
class RandomGenerator {
 public:
  // One random byte.
  unsigned char operator()() const;
  // Feeds up to `bytes` bytes of the file (-1: all of it) to the seed.
  static void LoadFile(std::string filepath, long bytes);
  // Writes the generator's seed file.
  static void WriteFile(std::string filepath);
};

}  // namespace Crypto
}  // namespace kstr

#endif
