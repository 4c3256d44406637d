#include "Init.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdio>

#include "DidFileExist.h"
#include "KxLogger.h"

namespace kstr {

void Delete<Crypto::Init>::operator()(Crypto::Init* p) const { delete p; }

namespace Crypto {

namespace {

// OpenSSL 3 has no FIPS_mode_set: FIPS mode is the "fips" provider plus the
// fips=yes default property. The property must never be set without the
// provider, or every later algorithm fetch (and so all TLS) fails.
bool FipsProviderUsable() {
  if (OSSL_PROVIDER_available(nullptr, "fips")) return true;
  if (OSSL_PROVIDER_load(nullptr, "fips") == nullptr) return false;
  // Loading a provider explicitly turns off the automatic default one; the
  // base provider keeps key and certificate encoders available.
  OSSL_PROVIDER_load(nullptr, "base");
  return true;
}

}  // namespace

kstr::Atomic Init::s_InitGuard(0);
kstr::Mutex Init::s_InitMutex;
kstr::owning_ptr<Init> Init::s_pInit;
bool Init::s_fipsMode = true;
Init::FipsProviderProbe Init::s_fipsProbe = nullptr;

Init::Init() = default;

// The 1.0 clean-up calls (ENGINE_cleanup, CONF_modules_unload, EVP_cleanup,
// CRYPTO_cleanup_all_ex_data, ERR_free_strings) are gone or no-ops: OpenSSL 3
// frees its state in its own exit handler, which may already have run when
// this destructor does, so nothing here touches OpenSSL.
Init::~Init() = default;

void Init::Ensure() {
  if (s_InitGuard.Get() != 0) return;
  kstr::Lock<kstr::Mutex> lock(s_InitMutex);
  if (s_InitGuard.Get() != 0) return;
  s_pInit.reset(new Init());
  s_pInit->SetupCryptoLibrary();
  s_InitGuard.Increment();
}

void Init::SetFIPSMode(bool fipsMode) { s_fipsMode = fipsMode; }

void Init::SetFIPSProviderProbe(FipsProviderProbe probe) { s_fipsProbe = probe; }

void Init::SetupCryptoLibrary() {
  const int n = CRYPTO_num_locks();
  m_StaticLocks.reserve(n);
  for (int i = 0; i < n; ++i) {
    m_StaticLocks.push_back(new CRYPTO_dynlock_value());
  }

  // No-ops in OpenSSL 3 (it locks internally); kept in their 1.0 order.
  CRYPTO_set_locking_callback(LockingFunction);
  CRYPTO_set_dynlock_create_callback(DynCreateFunction);
  CRYPTO_set_dynlock_lock_callback(DynLockFunction);
  CRYPTO_set_dynlock_destroy_callback(DynDestroyFunction);
  CRYPTO_set_id_callback(IdFunction);

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  SetupFIPSMode();

  PKCS12_PBE_add();
}

void Init::SetupFIPSMode() {
  static const kstr::diag::KxLogger logger("NVC.Crypto.Init");
  if (!s_fipsMode || kstr::DidFileExist("nofips")) {
    DIAG_LOG(logger, kstr::diag::LV_WARN, "FIPS Mode OFF");
    return;
  }
  const bool usable = s_fipsProbe ? s_fipsProbe() : FipsProviderUsable();
  if (usable && EVP_default_properties_is_fips_enabled(nullptr)) {
    DIAG_LOG(logger, kstr::diag::LV_INFO, "FIPS Mode was already ON");
    return;
  }
  if (usable && EVP_default_properties_enable_fips(nullptr, 1)) {
    DIAG_LOG(logger, kstr::diag::LV_INFO, "FIPS Mode ON");
    return;
  }
  DIAG_LOG(logger, kstr::diag::LV_ERROR, "Error entering FIPS mode!");
  ERR_load_crypto_strings();
  ERR_print_errors_fp(stderr);
}

void Init::LockingFunction(int mode, int n, const char* file, int line) {
  DynLockFunction(mode, s_pInit->m_StaticLocks.at(static_cast<std::size_t>(n)), file, line);
}

unsigned long Init::IdFunction() { return static_cast<unsigned long>(pthread_self()); }

CRYPTO_dynlock_value* Init::DynCreateFunction(const char*, int) { return new CRYPTO_dynlock_value(); }

void Init::DynLockFunction(int mode, CRYPTO_dynlock_value* l, const char* file, int line) {
  // OpenSSL 1.0's lock mode bits.
  enum { kLock = 1, kUnlock = 2, kRead = 4, kWrite = 8 };
  if (mode & kLock) {
    if (mode & kRead) {
      l->ReadLock(file, line);
    } else if (mode & kWrite) {
      l->WriteLock(file, line);
    }
  } else if (mode & kUnlock) {
    if (mode & kRead) {
      l->ReadUnlock(file, line);
    } else if (mode & kWrite) {
      l->WriteUnlock(file, line);
    }
  }
}

void Init::DynDestroyFunction(CRYPTO_dynlock_value* l, const char*, int) { delete l; }

}  // namespace Crypto
}  // namespace kstr
