#include "Fips.h"

#include "Init.h"

namespace kstr {
namespace Crypto {

void Fips::SetFIPSMode(bool fipsMode) { Init::SetFIPSMode(fipsMode); }

}  // namespace Crypto
}  // namespace kstr
