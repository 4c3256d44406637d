#include "SSLInitializer.h"

#include "Init.h"

namespace kstr {
namespace Crypto {

SSLInitializer::SSLInitializer() { Init::Ensure(); }

}  // namespace Crypto
}  // namespace kstr
