/*
 * Tests the one-time OpenSSL set-up: the FIPS choice, the log records it leaves, the run-once
 * guarantee and the locking callbacks. Set-up happens once per process, so tests that depend on
 * its outcome run their body through ExpectInFreshProcess and return a text naming what went
 * wrong. Each such body enters a TempCwd, since a "nofips" file in the working directory changes
 * the result, and starts its LogCapture before the first wrapper call.
 */
#include "Init.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "CryptoTestSupport.h"
#include "Fips.h"
#include "LogCapture.h"
#include "RSAKey.h"
#include "SSLInitializer.h"
#include "TempCwd.h"
#include "X509Cert.h"

namespace kstr {
namespace Crypto {

// Reaches the private OpenSSL callbacks of Init.
struct InitTestAccess {
  static void Lock(int mode, CRYPTO_dynlock_value* l) { Init::DynLockFunction(mode, l, __FILE__, __LINE__); }
  static void Static(int mode, int n) { Init::LockingFunction(mode, n, __FILE__, __LINE__); }
  static CRYPTO_dynlock_value* Create() { return Init::DynCreateFunction(__FILE__, __LINE__); }
  static void Destroy(CRYPTO_dynlock_value* l) { Init::DynDestroyFunction(l, __FILE__, __LINE__); }
};

}  // namespace Crypto
}  // namespace kstr

namespace {

using namespace kstr::Crypto;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;

// SetupFIPSMode writes one record containing "FIPS" whichever branch it takes, so this count tells
// how often set-up ran. The comparison adds 1 for a matching line and 0 for any other.
int CountFipsRecords(const kxtest::LogCapture& cap) {
  int n = 0;
  for (const std::string& line : cap.Lines("NVC.Crypto.Init")) n += line.find("FIPS") != std::string::npos;
  return n;
}

TEST(CryptoInit, NofipsFileTurnsFipsModeOff) {
  cryptotest::ExpectInFreshProcess([] {
    kxtest::TempCwd cwd;
    // Must be written before the first Ensure, since SetupFIPSMode looks for the file only during
    // set-up.
    kxtest::WriteFile("nofips", "\n");
    kxtest::LogCapture cap("NVC.Crypto", LV_DEBUG);
    SSLInitializer init;
    if (!cap.Has(LV_WARN, "FIPS Mode OFF")) return std::string("no \"FIPS Mode OFF\" warning");
    if (CountFipsRecords(cap) != 1) return std::string("more than one FIPS record");
    return std::string();
  });
}

TEST(CryptoInit, SetFIPSModeFalseBeforeFirstCallTurnsFipsModeOff) {
  cryptotest::ExpectInFreshProcess([] {
    kxtest::TempCwd cwd;
    kxtest::LogCapture cap("NVC.Crypto", LV_DEBUG);
    Fips::SetFIPSMode(false);
    // This first wrapper call runs set-up while the flag is still false.
    X509Cert::Create();
    Fips::SetFIPSMode(true);  // too late: set-up is done
    X509Cert::Create();
    if (!cap.Has(LV_WARN, "FIPS Mode OFF")) return std::string("no \"FIPS Mode OFF\" warning");
    if (CountFipsRecords(cap) != 1) return std::string("set-up ran twice");
    return std::string();
  });
}

// Debian's OpenSSL has no FIPS provider: set-up reports it and must leave
// OpenSSL fully usable (enabling the fips property without the provider
// would break every later algorithm fetch).
TEST(CryptoInit, WithoutFipsProviderSetupLogsErrorAndOpenSSLStillWorks) {
  cryptotest::ExpectInFreshProcess([] {
    kxtest::TempCwd cwd;
    kxtest::LogCapture cap("NVC.Crypto", LV_DEBUG);
    SSLInitializer init;
    if (!cap.Has(LV_ERROR, "Error entering FIPS mode!")) return std::string("no FIPS error logged");
    if (EVP_default_properties_is_fips_enabled(nullptr)) return std::string("fips property left on");

    // Key generation, a certificate and a TLS handshake over a socket pair all make OpenSSL fetch
    // algorithms, so together they show that it still works.
    BigNum e(RawBigNum::Create());
    e->Set(65537);
    auto rsa = RSAKey::Generate(2048, e);
    auto key = EVPKey::CreateFrom(std::move(rsa));
    auto cert = cryptotest::MakeCert(*key, "localhost");
    auto serverCtx = SSLContext::Create(SSLContext::Method::SSLV23Server);
    serverCtx->UseCert(*cert);
    serverCtx->UsePrivateKey(*key);
    auto clientCtx = SSLContext::Create(SSLContext::Method::SSLV23Client);
    cryptotest::SocketPair sockets;
    auto server = serverCtx->CreateConnection();
    auto client = clientCtx->CreateConnection();
    server->SetFD(sockets[0]);
    server->SetAcceptState();
    client->SetFD(sockets[1]);
    client->SetConnectState();
    cryptotest::Handshake(*server, *client);
    return std::string();
  });
}

// Takes the place of the real provider check, so the FIPS branch can run on a machine without the
// provider.
bool ProviderAvailable() { return true; }

TEST(CryptoInit, UsableFipsProviderEntersFipsMode) {
  cryptotest::ExpectInFreshProcess([] {
    kxtest::TempCwd cwd;
    kxtest::LogCapture cap("NVC.Crypto", LV_DEBUG);
    Init::SetFIPSProviderProbe(ProviderAvailable);
    Init::Ensure();
    if (!cap.Has(LV_INFO, "FIPS Mode ON")) return std::string("no \"FIPS Mode ON\"");
    if (!EVP_default_properties_is_fips_enabled(nullptr)) return std::string("fips property not set");
    return std::string();
  });
}

TEST(CryptoInit, FipsModeAlreadyOnIsReported) {
  cryptotest::ExpectInFreshProcess([] {
    kxtest::TempCwd cwd;
    kxtest::LogCapture cap("NVC.Crypto", LV_DEBUG);
    Init::SetFIPSProviderProbe(ProviderAvailable);
    // Switched on before set-up, so SetupFIPSMode finds the property set and reports that instead
    // of enabling it again.
    EVP_default_properties_enable_fips(nullptr, 1);
    Init::Ensure();
    if (!cap.Has(LV_INFO, "FIPS Mode was already ON")) return std::string("no \"FIPS Mode was already ON\"");
    return std::string();
  });
}

TEST(CryptoInit, TwoThreadsFirstCallsRunSetupOnce) {
  cryptotest::ExpectInFreshProcess([] {
    kxtest::TempCwd cwd;
    // Keeps the FIPS provider out of this test; the "FIPS Mode OFF" record still gets counted.
    kxtest::WriteFile("nofips", "\n");
    kxtest::LogCapture cap("NVC.Crypto", LV_DEBUG);
    std::atomic<int> ready(0);
    auto first = [&ready] {
      // Each thread announces itself and spins until both have, so their first calls reach Ensure
      // at nearly the same time.
      ++ready;
      while (ready.load() < 2) {
      }
      X509Cert::Create();
    };
    std::thread a(first);
    std::thread b(first);
    a.join();
    b.join();
    if (CountFipsRecords(cap) != 1) return std::string("set-up did not run exactly once");
    return std::string();
  });
}

// A lock is held when another thread cannot take it.
bool HeldElsewhere(CRYPTO_dynlock_value* l) {
  bool held = false;
  // A try from the calling thread could succeed on a recursive mutex, hence the second thread.
  std::thread t([&] {
    const int rc = pthread_mutex_trylock(l->m_Mutex.GetHandle());
    held = rc != 0;
    // A successful try is undone, so the probe leaves the lock as it found it.
    if (rc == 0) pthread_mutex_unlock(l->m_Mutex.GetHandle());
  });
  t.join();
  return held;
}

TEST(CryptoInit, DynLockFunctionFollowsTheModeTable) {
  // The same bits as in DynLockFunction. LOCK | READ | WRITE is 13 and takes the read branch,
  // because READ is tested first; LOCK alone is 1 and names neither kind, so nothing is locked.
  enum { LOCK = 1, UNLOCK = 2, READ = 4, WRITE = 8 };
  struct Row {
    int mode;
    bool heldAfter;  // starting from an unlocked lock
  } rows[] = {
      {LOCK | READ, true},   {LOCK | WRITE, true}, {LOCK | READ | WRITE, true},
      {LOCK, false},         {UNLOCK, false},      {0, false},
      {READ, false},         {WRITE, false},
  };
  CRYPTO_dynlock_value* l = InitTestAccess::Create();
  for (const Row& row : rows) {
    InitTestAccess::Lock(row.mode, l);
    EXPECT_EQ(HeldElsewhere(l), row.heldAfter) << "mode " << row.mode;
    // The next row needs an unlocked lock. It is released directly on the mutex, not through the
    // function under test.
    if (row.heldAfter) l->m_Mutex.Unlock();
  }
  const int unlockModes[] = {UNLOCK | READ, UNLOCK | WRITE};
  for (int mode : unlockModes) {
    l->m_Mutex.Lock();
    InitTestAccess::Lock(mode, l);
    EXPECT_FALSE(HeldElsewhere(l)) << "mode " << mode;
  }
  InitTestAccess::Destroy(l);
  // Deleting a null pointer does nothing, so destroying no lock is allowed.
  InitTestAccess::Destroy(nullptr);
}

TEST(CryptoInit, LockingFunctionChecksTheLockNumber) {
  // LockingFunction reads the locks through s_pInit, so set-up must have run.
  Init::Ensure();
  // 1 | 8 is 9, a write lock, and 2 | 8 is 10, its unlock. CRYPTO_num_locks() is 1 in OpenSSL 3,
  // so 0 is the only valid number; -1 turns into a huge std::size_t, and at() throws for it too.
  InitTestAccess::Static(1 | 8, 0);
  InitTestAccess::Static(2 | 8, 0);
  EXPECT_THROW(InitTestAccess::Static(1 | 8, 1), std::out_of_range);
  EXPECT_THROW(InitTestAccess::Static(1 | 8, -1), std::out_of_range);
}

}  // namespace
