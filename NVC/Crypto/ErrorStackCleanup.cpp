#include "ErrorStackCleanup.h"

#include <openssl/err.h>

namespace kstr {
namespace Crypto {

// ERR_remove_state does nothing since OpenSSL 1.1 (thread state is released
// at thread exit); clearing keeps the promise that no error outlives a call.
ErrorStackCleanup::~ErrorStackCleanup() { ERR_clear_error(); }

}  // namespace Crypto
}  // namespace kstr
