/*
 * Checks how the application makes, loads and validates its certificate stores, and which
 * certificate it then presents over TLS. The fixture writes a configuration into a temporary
 * working directory and builds the application there; BuildSSLContexts then either makes the two
 * default PKCS#12 files or uses the configured one. Helpers write stores with chosen validity
 * dates and read finished ones back directly through OpenSSL. For the handshake tests, AcceptLoop
 * serves the application's context on a loopback port from its own thread while the openssl
 * command line client connects, and the tests search the client's printed output.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "BasicException.h"
#include "ECKey.h"
#include "EVPMessageDigest.h"
#include "Global.h"
#include "ProgramTestSupport.h"
#include "RSAKey.h"
#include "RawBigNum.h"
#include "ResetPlatform.h"
#include "StdIOFile.h"
#include "SysFunctions.h"
#include "TempCwd.h"
#include "X509Cert.h"
#include "X509Name.h"
#include "ASN1Integer.h"
#include "ASN1UtcTime.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

using arbitertest::ReadFile;
namespace fs = std::filesystem;

const long kDay = 86400;

owning_ptr<Crypto::EVPKey> EcKey() { return Crypto::EVPKey::CreateFrom(Crypto::ECKey::Generate(NID_secp384r1)); }

// A self-signed certificate for `key` valid from now+from to now+to seconds.
owning_ptr<Crypto::X509Cert> Cert(const Crypto::EVPKey& key, const std::string& cn, long from, long to) {
  owning_ptr<Crypto::X509Cert> cert = Crypto::X509Cert::Create();
  cert->SetVersion(2);
  Crypto::BigNum serial(Crypto::RawBigNum::Create());
  // Serial 7 differs from the 1 that ExpectOwnCertificate demands, so a store written with this
  // certificate cannot pass for one the application made.
  serial->Set(7);
  cert->GetSerialNumber().Set(serial);
  cert->GetSubjectName().AddEntryByNID(NID_commonName, MBSTRING_ASC, cn.data(), static_cast<int>(cn.size()), -1, 0);
  cert->GetIssuerName().AddEntryByNID(NID_commonName, MBSTRING_ASC, cn.data(), static_cast<int>(cn.size()), -1, 0);
  cert->SetPubKey(key);
  // Negative offsets lie in the past: -2 * kDay and -kDay give a certificate that expired a day
  // ago, kDay and 2 * kDay one that starts tomorrow.
  cert->GetNotBefore().AdjustFromNow(from);
  cert->GetNotAfter().AdjustFromNow(to);
  // Signing comes last because the signature covers the fields set above.
  cert->Sign(key, *Crypto::EVPMessageDigest::CreateSHA256());
  return cert;
}

// Writes a store of (key, cert) under `password` to `path`; either may be null.
void WriteStore(const std::string& path, const Password& password, const Crypto::EVPKey* key,
                const Crypto::X509Cert* cert) {
  std::string plain;
  // password[i] is not yet the plain character; stamping it with its own index gives the text that
  // PKCS12_create needs.
  for (std::size_t i = 0; i < password.size(); ++i) plain += password.GetXor().Stamp(password[i], i);
  // The zeros leave the algorithms, iteration counts and key type at the library's defaults.
  PKCS12* p12 = PKCS12_create(plain.c_str(), "Arbiter", key ? key->Ptr() : nullptr, cert ? cert->Ptr() : nullptr,
                              nullptr, 0, 0, 0, 0, 0);
  ASSERT_NE(nullptr, p12) << ERR_error_string(ERR_get_error(), nullptr);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  i2d_PKCS12_fp(f, p12);
  std::fclose(f);
  PKCS12_free(p12);
}

Password MakePassword(const std::string& plain) {
  Password p;
  for (char c : plain) p.append(c);
  return p;
}

// Gives the first IPv4 address in dotted form, or an empty string if the name does not resolve.
std::string FirstIPv4(const std::string& host) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
  char text[INET_ADDRSTRLEN] = {};
  // The cast holds because the hints restrict the results to AF_INET.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

// A program directory as the working directory, with the application built
// in it and published as the process's application.
class TlsTest : public ::testing::Test {
 protected:
  // The host name and address found here are what ExpectOwnCertificate later looks for in the
  // generated certificates.
  void SetUp() override {
    kxtest::ResetPlatform();
    fs::create_directory("i18n");
    kxtest::WriteFile("i18n/ServiceMsgCat.xml", "<catalog/>");
    m_host = sys_gethostname();
    m_address = FirstIPv4(m_host);
  }
  // Destroys the application before the fixture's members, so the temporary directory outlives it.
  void TearDown() override { g_pApp.reset(); }

  // Each call replaces the configuration file and the global application. The new application is
  // constructed before reset destroys the old one, and a reference returned by an earlier call is
  // dangling afterwards.
  Application& MakeApp(const std::string& cfg = "") {
    kxtest::WriteFile("Arbiter.cfg", cfg);
    chmod("Arbiter.cfg", 0600);
    char name[] = "Arbiter";
    char* argv[] = {name, nullptr};
    g_pApp.reset(new Application(1, argv));
    return *g_pApp;
  }

  void RequireResolvableHost() {
    if (m_address.empty()) GTEST_SKIP() << "the host name " << m_host << " has no IPv4 address";
  }

  // Constructed before SetUp runs, so the relative file names used there and in the tests resolve
  // inside this directory.
  kxtest::TempCwd m_dir;
  std::string m_host, m_address;
};

// Owns what Parse fills in. Both free functions accept null, so a partly filled object is fine,
// but a copy would free the same objects twice.
struct ParsedFile {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~ParsedFile() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Fills an out parameter because the ASSERT macros need a function that returns void.
void Parse(const std::string& path, ParsedFile& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  ASSERT_NE(nullptr, p12);
  ASSERT_EQ(1, PKCS12_parse(p12, "", &out.key, &out.cert, nullptr));
  PKCS12_free(p12);
}

// The friendly name on the store's certificate bag.
std::string CertFriendlyName(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  std::string name;
  // Each step tolerates null: an unreadable store gives no safes, the loops then do nothing, and
  // the result is an empty name.
  STACK_OF(PKCS7)* safes = p12 ? PKCS12_unpack_authsafes(p12) : nullptr;
  for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    // A store may keep its bags in encrypted or in plain safes, and the two kinds are unpacked by
    // different calls.
    STACK_OF(PKCS12_SAFEBAG)* bags = OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted
                                         ? PKCS12_unpack_p7encdata(p7, "", 0)
                                         : PKCS12_unpack_p7data(p7);
    for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      // Key bags can carry a friendly name too, so they are passed over; otherwise the key's name
      // could hide a missing one on the certificate.
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_certBag) continue;
      if (char* text = PKCS12_get_friendlyname(bag)) {
        name = text;
        OPENSSL_free(text);
      }
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return name;
}

// Seconds from now to `t`.
long FromNow(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  // A null start means the current time. Days and seconds have the same sign, so 36 hours ahead
  // gives 1 and 43200, together 129600, and 36 hours ago gives -129600.
  ASN1_TIME_diff(&days, &secs, nullptr, t);
  return days * kDay + secs;
}

// Checks a store the application made for itself: file mode, names, validity, extensions and key.
// With `ec` set it expects a P-384 key, otherwise a 2048-bit RSA key; both are signed with
// SHA-256.
void ExpectOwnCertificate(const std::string& path, const std::string& host, const std::string& address, bool ec) {
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
  EXPECT_EQ(0600u, st.st_mode & 0777) << path;
  ParsedFile p;
  Parse(path, p);
  // A failed assertion inside Parse leaves only Parse, so the pointers are tested again before
  // they are used.
  ASSERT_TRUE(p.cert && p.key);
  // X.509 counts versions from zero, so 2 means version 3, which the extensions below require.
  EXPECT_EQ(2, X509_get_version(p.cert));
  EXPECT_EQ(1, ASN1_INTEGER_get(X509_get0_serialNumber(p.cert)));
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(p.cert), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(host, cn);
  EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(p.cert), X509_get_issuer_name(p.cert)));
  // Validity starts a year back and ends 3650 days ahead. The 60 seconds allow for the time
  // between making the certificate and checking it.
  EXPECT_NEAR(-365 * kDay, FromNow(X509_get0_notBefore(p.cert)), 60);
  EXPECT_NEAR(3650 * kDay, FromNow(X509_get0_notAfter(p.cert)), 60);
  EXPECT_EQ(static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT), X509_get_key_usage(p.cert));
  const int at = X509_get_ext_by_NID(p.cert, NID_key_usage, -1);
  ASSERT_GE(at, 0);
  // The usage bits alone do not show whether the extension is marked critical, so it is looked up
  // by position as well.
  EXPECT_EQ(1, X509_EXTENSION_get_critical(X509_get_ext(p.cert, at)));
  GENERAL_NAMES* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(p.cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(nullptr, san);
  ASSERT_EQ(1, sk_GENERAL_NAME_num(san));
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(san, 0);
  ASSERT_EQ(GEN_DNS, name->type);
  // The IPv4 address is expected as text in a DNS entry, not as an IP address entry, while the
  // host name stands in the common name.
  EXPECT_EQ(address, reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
  GENERAL_NAMES_free(san);
  EXPECT_EQ("Arbiter", CertFriendlyName(path));
  if (ec) {
    EXPECT_EQ(NID_ecdsa_with_SHA256, X509_get_signature_nid(p.cert));
    ASSERT_EQ(EVP_PKEY_EC, EVP_PKEY_get_base_id(p.key));
    char group[64] = {};
    EVP_PKEY_get_group_name(p.key, group, sizeof group, nullptr);
    EXPECT_STREQ("secp384r1", group);
  } else {
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(p.cert));
    ASSERT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(p.key));
    EXPECT_EQ(2048, EVP_PKEY_get_bits(p.key));
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(p.key, "e", &e);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(65537u, BN_get_word(e));
    BN_free(e);
  }
}

TEST_F(TlsTest, FirstStartMakesBothPrivateStoresAndLaterStartsKeepThem) {
  RequireResolvableHost();
  Application& app = MakeApp();
  // With the umask cleared, the 0600 checked below must come from the application itself. The
  // umask belongs to the whole process, so it is put back at once.
  const mode_t old = umask(0);
  app.BuildSSLContexts();
  umask(old);
  ExpectOwnCertificate("Arbiter.p12", m_host, m_address, true);
  ExpectOwnCertificate("ArbiterRSA.p12", m_host, m_address, false);
  for (const auto& entry : fs::directory_iterator(".")) {
    EXPECT_EQ(std::string::npos, entry.path().string().find(".tmp")) << entry.path();
  }

  // A regenerated store would hold a new random key, so equal bytes show that the later start kept
  // the file.
  const std::string ec = ReadFile("Arbiter.p12"), rsa = ReadFile("ArbiterRSA.p12");
  MakeApp().BuildSSLContexts();
  EXPECT_EQ(ec, ReadFile("Arbiter.p12"));
  EXPECT_EQ(rsa, ReadFile("ArbiterRSA.p12"));

  // Garbage is replaced.
  kxtest::WriteFile("ArbiterRSA.p12", "not a store");
  MakeApp().BuildSSLContexts();
  EXPECT_EQ(ec, ReadFile("Arbiter.p12"));
  ExpectOwnCertificate("ArbiterRSA.p12", m_host, m_address, false);

  // An expired own store alone is replaced.
  const std::string rsa2 = ReadFile("ArbiterRSA.p12");
  owning_ptr<Crypto::EVPKey> key = EcKey();
  // This certificate ended a day ago but names the right host, so the expiry date is what sets it
  // apart.
  WriteStore("Arbiter.p12", Password(), key.get(), Cert(*key, m_host, -2 * kDay, -kDay).get());
  MakeApp().BuildSSLContexts();
  EXPECT_EQ(rsa2, ReadFile("ArbiterRSA.p12"));
  ExpectOwnCertificate("Arbiter.p12", m_host, m_address, true);
}

// Tries a wrong password, an expired certificate and a missing file in turn. None of them may make
// the application fall back to generating its default stores.
TEST_F(TlsTest, ConfiguredStoreThatFailsWritesNothing) {
  owning_ptr<Crypto::EVPKey> key = EcKey();
  // The temporary certificate lives until the end of the statement, so the pointer from get() is
  // valid throughout the call.
  WriteStore("good.p12", MakePassword("right"), key.get(), Cert(*key, "configured", -kDay, kDay).get());
  WriteStore("old.p12", MakePassword("right"), key.get(), Cert(*key, "configured", -2 * kDay, -kDay).get());
  EXPECT_THROW(MakeApp("[ssl]\nkeystore_file = good.p12\nkeystore_password = wrong\n").BuildSSLContexts(),
               std::exception);
  try {
    MakeApp("[ssl]\nkeystore_file = old.p12\nkeystore_password = right\n").BuildSSLContexts();
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Certificate is already not valid", e.what());
  }
  EXPECT_THROW(MakeApp("[ssl]\nkeystore_file = missing.p12\n").BuildSSLContexts(), SysException);
  EXPECT_FALSE(fs::exists("Arbiter.p12"));
  EXPECT_FALSE(fs::exists("ArbiterRSA.p12"));
}

// Loads each store as the parser delivers it and calls ValidateStore directly, comparing the exact
// message; an empty message means the store is accepted.
TEST_F(TlsTest, ValidateStoreNamesWhatIsWrong) {
  Application& app = MakeApp();
  owning_ptr<Crypto::EVPKey> key = EcKey();
  owning_ptr<Crypto::X509Cert> valid = Cert(*key, "x", -kDay, kDay);
  WriteStore("nocert.p12", Password(), key.get(), nullptr);
  WriteStore("future.p12", Password(), key.get(), Cert(*key, "x", kDay, 2 * kDay).get());
  WriteStore("expired.p12", Password(), key.get(), Cert(*key, "x", -2 * kDay, -kDay).get());
  WriteStore("nokey.p12", Password(), nullptr, valid.get());
  WriteStore("fine.p12", Password(), key.get(), valid.get());
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"nocert.p12", "Certificate store does not contain a certificate"},
      {"future.p12", "Certificate is not yet valid"},
      {"expired.p12", "Certificate is already not valid"},
      // Without a key the parser files the certificate among the CA
      // certificates, so a key-less store reads as one without a certificate.
      {"nokey.p12", "Certificate store does not contain a certificate"},
      // The parser pairs a key with its own certificate only, and the TLS
      // library refuses a key of the certificate's type that does not fit;
      // the test puts an RSA public key into the parsed EC certificate.
      {"mismatch", "Private key does not match the certificate"},
      {"fine.p12", ""},
  };
  for (const auto& c : cases) {
    // "mismatch" is no file: that case starts from fine.p12 and swaps the public key after
    // parsing, while the parsed private key stays the EC one.
    const bool mismatch = std::string(c.file) == "mismatch";
    StdIOFile file(mismatch ? "fine.p12" : c.file, "rb");
    owning_ptr<Crypto::PKCS12Store> store = Crypto::PKCS12Store::Create(file);
    Crypto::ParsedPKCS12Store parsed(*store, Password());
    if (mismatch) {
      Crypto::BigNum e(Crypto::RawBigNum::Create());
      e->Set(65537);
      owning_ptr<Crypto::EVPKey> other = Crypto::EVPKey::CreateFrom(Crypto::RSAKey::Generate(2048, e));
      ASSERT_EQ(1, X509_set_pubkey(parsed.GetCert()->Ptr(), other->Ptr()));
      ASSERT_LT(0, X509_sign(parsed.GetCert()->Ptr(), other->Ptr(), EVP_sha256()));  // re-encodes
    }
    std::string error;
    try {
      app.ValidateStore(parsed);
    } catch (const std::runtime_error& e) {
      // The runtime_error handler has to come first, being the narrower type. Any other exception
      // gets a prefix, so the right text in the wrong type still fails the comparison.
      error = e.what();
    } catch (const std::exception& e) {
      error = std::string("other: ") + e.what();
    }
    EXPECT_EQ(c.error, error) << c.file;
  }
}

// Accepts TLS connections on the application's main context until destroyed.
class AcceptLoop {
 public:
  // The port is left at zero so that the system picks a free one, which getsockname then reads
  // back. The thread starts last, once the socket and port are set. The context is borrowed and
  // must outlive this object.
  explicit AcceptLoop(SSL_CTX* ctx) : m_ctx(ctx) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fd, 16);
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Loop(); });
  }
  // The socket is closed only after the join, because the loop may still be polling it. The loop
  // notices the flag within about 50 ms when idle.
  ~AcceptLoop() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  int port() const { return m_port; }

 private:
  void Loop() {
    // Serves one connection at a time. The poll timeout brings the loop back to check m_stop even
    // if no client comes.
    while (!m_stop) {
      pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = SSL_new(m_ctx);
      SSL_set_fd(ssl, c);
      // A close notification is sent only after a completed handshake; refused clients are simply
      // disconnected.
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
      close(c);
    }
  }

  SSL_CTX* m_ctx;
  int m_fd;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Output of one s_client handshake.
std::string Connect(int port, const std::string& options) {
  // The empty input ends the client after the handshake, timeout stops a hanging one after 20
  // seconds, and error output is merged in so that failures can be read too. The options go
  // through the shell as written.
  const std::string command = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                              options + " </dev/null 2>&1";
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(command.c_str(), "r"), &pclose);
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// The key size tells the certificates apart: 384 bits is the EC one, 2048 the RSA one. Only the
// exact name "EC" selects the first; "ec", another name or no name gets RSA.
TEST_F(TlsTest, ServerNameChoosesTheCertificateAndOnlyTls12IsOffered) {
  RequireResolvableHost();
  for (const char* cfg : {"", "[general]\ndisable_tls10_tls11 = true\n"}) {
    Application& app = MakeApp(cfg);
    app.BuildSSLContexts();
    // Declared inside the loop so that its thread is joined before the next MakeApp destroys the
    // application that owns the context.
    AcceptLoop server(app.GetSSLContext());
    const std::string ec = Connect(server.port(), "-tls1_2 -servername EC");
    EXPECT_TRUE(Has(ec, "Server public key is 384 bit")) << ec;
    EXPECT_TRUE(Has(ec, "Protocol  : TLSv1.2")) << ec;
    for (const char* other : {"-servername ec", "-servername broker.example", "-noservername"}) {
      const std::string out = Connect(server.port(), std::string("-tls1_2 ") + other);
      EXPECT_TRUE(Has(out, "Server public key is 2048 bit")) << other << "\n" << out;
    }
    for (const char* refused : {"-tls1_1", "-tls1_3"}) {
      const std::string out = Connect(server.port(), std::string(refused) + " -servername EC");
      // The client reports the server's key once it has received a certificate, so the missing
      // line shows that the handshake was refused.
      EXPECT_FALSE(Has(out, "Server public key is")) << cfg << refused << "\n" << out;
    }
    std::error_code ignored;
    // Makes the second round generate a new EC store while the RSA store is reused.
    fs::remove("Arbiter.p12", ignored);
  }
}

// With a configured store the requested name has no influence: even "EC" gets the configured
// certificate, and no default EC store is written.
TEST_F(TlsTest, ConfiguredStoreServesEveryName) {
  owning_ptr<Crypto::EVPKey> key = EcKey();
  WriteStore("mine.p12", MakePassword("pw"), key.get(), Cert(*key, "configured", -kDay, kDay).get());
  Application& app = MakeApp("[ssl]\nkeystore_file = mine.p12\nkeystore_password = pw\n");
  app.BuildSSLContexts();
  AcceptLoop server(app.GetSSLContext());
  for (const char* name : {"-servername EC", "-servername other", "-noservername"}) {
    const std::string out = Connect(server.port(), std::string("-tls1_2 ") + name);
    EXPECT_TRUE(Has(out, "CN = configured")) << name << "\n" << out;
  }
  EXPECT_FALSE(fs::exists("Arbiter.p12"));
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
