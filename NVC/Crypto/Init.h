#ifndef KSTR_CRYPTO_INIT_H
#define KSTR_CRYPTO_INIT_H

#include "CRYPTO_dynlock_value.h"
#include "Mutex.h"
#include "owning_ptr.h"

namespace kstr {
namespace Crypto {

class Init;

}  // namespace Crypto
}  // namespace kstr

namespace kstr {
template <>
struct Delete<Crypto::Init> {
  void operator()(Crypto::Init* p) const;
};
}  // namespace kstr

namespace kstr {
namespace Crypto {

// One-time, thread-safe set-up of OpenSSL, made lazily by the first creating
// wrapper call in whatever thread makes it. One instance per process.
class Init {
 public:
  // Sets OpenSSL up once; cheap afterwards. A failed set-up throws and is
  // retried by the next call.
  static void Ensure();
  // Whether set-up is to switch OpenSSL into FIPS mode (default true); has
  // an effect only before the first Ensure. A file "nofips" in the working
  // directory at set-up also turns it off.
  static void SetFIPSMode(bool fipsMode);

  // Test seam: the check whether a FIPS provider is usable. Null restores
  // the real check. Set it before the first Ensure.
  typedef bool (*FipsProviderProbe)();
  static void SetFIPSProviderProbe(FipsProviderProbe probe);

 private:
  friend struct kstr::Delete<Init>;
  friend struct InitTestAccess;

  Init();
  ~Init();
  Init(const Init&) = delete;
  Init& operator=(const Init&) = delete;

  void SetupCryptoLibrary();
  void SetupFIPSMode();

  // OpenSSL's thread callbacks. OpenSSL 3 locks internally and ignores
  // them; they are kept (and tested) for the locking contract.
  static void LockingFunction(int mode, int n, const char* file, int line);
  static unsigned long IdFunction();
  static CRYPTO_dynlock_value* DynCreateFunction(const char* file, int line);
  static void DynLockFunction(int mode, CRYPTO_dynlock_value* l, const char* file, int line);
  static void DynDestroyFunction(CRYPTO_dynlock_value* l, const char* file, int line);

  kstr::owning_vector<CRYPTO_dynlock_value> m_StaticLocks;

  static kstr::Atomic s_InitGuard;
  static kstr::Mutex s_InitMutex;
  static kstr::owning_ptr<Init> s_pInit;
  static bool s_fipsMode;
  static FipsProviderProbe s_fipsProbe;
};

}  // namespace Crypto
}  // namespace kstr

#endif
