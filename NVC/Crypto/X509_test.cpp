/*
 * Exercises the certificate, request, name, store and PKCS#12 wrappers against real OpenSSL
 * objects. A shared fixture supplies a CA and a leaf signed by it, and the tests encode, decode,
 * verify or print these and compare the results. Several tests end by checking that OpenSSL's
 * error queue is empty, so a handled failure cannot show up later as the cause of an unrelated
 * one.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "BIOMemStream.h"
#include "CryptoTestSupport.h"
#include "Exception.h"
#include "GeneralName.h"
#include "PKCS12Store.h"
#include "ParsedPKCS12Store.h"
#include "SSLContext.h"
#include "SecureEraseMemory.h"
#include "StackOf.h"
#include "StdIOFile.h"
#include "TempCwd.h"
#include "X509Cert.h"
#include "X509CertRequest.h"
#include "X509Store.h"

namespace {

using namespace kstr::Crypto;
using cryptotest::MakeCert;
using cryptotest::MakeKey;


// Holds a self-signed CA and a leaf certificate issued by it, rebuilt for each test, with the leaf
// naming one DNS host and one IP address.
class CryptoX509 : public ::testing::Test {
 protected:
  CryptoX509()
      : caKey(MakeKey()),
        ca(MakeCert(*caKey, "Test CA")),
        leafKey(MakeKey()),
        leaf(MakeCert(*leafKey, "leaf", ca.get(), caKey.get(), "DNS:host.example,IP:10.1.2.3")) {}

  // Members are initialised in declaration order, and building leaf uses ca and caKey, so those
  // two must stay declared before it.
  kstr::owning_ptr<EVPKey> caKey;
  kstr::owning_ptr<X509Cert> ca;
  kstr::owning_ptr<EVPKey> leafKey;
  kstr::owning_ptr<X509Cert> leaf;
};

TEST_F(CryptoX509, VerifyPassesWithTheIssuerOnly) {
  // The object called is the issuer and the argument is the certificate under test. The CA also
  // passes against itself because it is self-signed.
  ca->Verify(*leaf);
  ca->Verify(*ca);
  auto otherKey = MakeKey();
  auto other = MakeCert(*otherKey, "other");
  EXPECT_THROW(other->Verify(*leaf), CryptoException);
  // The direction matters: the leaf's key did not sign the CA, so swapping the two roles fails.
  EXPECT_THROW(leaf->Verify(*ca), CryptoException);
  EXPECT_EQ(ERR_get_error(), 0u);
  EXPECT_EQ(leaf->GetIssuerName().GetOneLine(), "CN = Test CA");
}

// OpenSSL queues no error when an extension is simply absent, so the wrapper has to report the
// failure without a code.
TEST_F(CryptoX509, MissingExtensionThrowsZeroErrcode) {
  try {
    ca->GetExtByNID(NID_subject_alt_name);
    // The first handler rejects an Exception, which would mean an error code was found; only a
    // CryptoException that is not an Exception reaches the second handler and its message check.
    FAIL() << "no throw";
  } catch (const Exception&) {
    FAIL() << "expected the code-less exception";
  } catch (const CryptoException& e) {
    EXPECT_STREQ(e.what(), "OpenSSL indicated a problem but its error code is 0");
  }
}

TEST_F(CryptoX509, SubjectAltNameParsesToGeneralNames) {
  X509Extension& ext = leaf->GetExtByNID(NID_subject_alt_name);
  // Parse hands over ownership through a const pointer; the cast lets the owning stack take the
  // structure and free it.
  kstr::owning_ptr<StackOf_GeneralName> names =
      Own<StackOf_GeneralName>(reinterpret_cast<OPENSSL_STACK*>(const_cast<void*>(ext.Parse())));
  ASSERT_EQ(names->size(), 2u);
  GeneralName& dns = *(*names)[0];
  GeneralName& ip = *(*names)[1];
  EXPECT_EQ(dns.GetType(), GEN_DNS);
  EXPECT_EQ(dns.GetDNSName()->GetValue(), "host.example");
  EXPECT_EQ(ip.GetType(), GEN_IPADD);
  ASN1OctetString::Range addr = ip.GetIPAddress()->GetValue();
  EXPECT_EQ(std::vector<unsigned char>(addr.first, addr.second), (std::vector<unsigned char>{10, 1, 2, 3}));
  // Asking for a kind the name does not hold throws instead of returning null.
  EXPECT_THROW(dns.GetIPAddress(), kstr::InvalidState);
  try {
    ip.GetDNSName();
    FAIL() << "no throw";
  } catch (const kstr::InvalidState& e) {
    EXPECT_STREQ(e.what(), "GetDNSName: GeneralName does not hold DNS name");
  }
  // Two entries occupy indexes 0 and 1, so index 2 is past the end and gives null.
  EXPECT_EQ((*names)[2], nullptr);
}

TEST_F(CryptoX509, StackPushBackCountsAndOwns) {
  kstr::owning_ptr<StackOf_X509Cert> stack = StackOf_X509Cert::Create();
  EXPECT_EQ(stack->size(), 0u);
  // push_back takes over the certificate and returns the new size, so the first call gives 1.
  EXPECT_EQ(stack->push_back(MakeCert(*leafKey, "one")), 1u);
  EXPECT_EQ(stack->push_back(MakeCert(*leafKey, "two")), 2u);
  EXPECT_EQ(stack->push_back(MakeCert(*leafKey, "three")), 3u);
  EXPECT_EQ(stack->size(), 3u);
  EXPECT_EQ((*stack)[1]->GetSubjectName().GetOneLine(), "CN = two");
  EXPECT_EQ((*stack)[3], nullptr);
  const StackOf_X509Cert& constStack = *stack;
  EXPECT_NE(constStack[2], nullptr);
  // Destroying the stack frees the three certificates (checked by the leak sanitizer).
}

TEST_F(CryptoX509, NamesPrintOnOneLine) {
  kstr::owning_ptr<X509Cert> cert = X509Cert::Create();
  X509Name& name = cert->GetSubjectName();
  // A name without entries prints as empty text and does not throw.
  EXPECT_EQ(name.GetOneLine(), "");
  name.AddEntryByNID(NID_commonName, MBSTRING_ASC, "a", -1, -1, 0);
  name.AddEntry(*X509NameEntry::CreateByNID(NID_organizationName, MBSTRING_ASC, "b", -1), -1, 0);
  EXPECT_EQ(name.GetOneLine(), "CN = a, O = b");
  name.AddEntryByNID(NID_organizationalUnitName, MBSTRING_ASC, "x, \"y\"", -1, -1, 0);
  // A value holding a comma or quote is printed inside quotes with its inner quotes escaped, so
  // the separators between entries stay unambiguous.
  EXPECT_EQ(name.GetOneLine(), "CN = a, O = b, OU = \"x, \\\"y\\\"\"");
  // No field has the number -5, so OpenSSL refuses the entry.
  EXPECT_THROW(name.AddEntryByNID(-5, MBSTRING_ASC, "z", -1, -1, 0), CryptoException);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(CryptoX509, DerEncodingReplacesButRequestEncodingAppends) {
  // Filler bytes make the difference visible: GetDERCert must discard them, while GetDERRequest
  // below must keep its own in front.
  std::vector<unsigned char> der(5, 0xee);
  leaf->GetDERCert(der);
  ASSERT_GT(der.size(), 5u);
  // 0x30 is the DER tag of a SEQUENCE, the outermost element of both certificates and requests.
  EXPECT_EQ(der[0], 0x30);
  kstr::owning_ptr<X509Cert> back = X509Cert::Create(der.data(), static_cast<int>(der.size()));
  EXPECT_EQ(X509_cmp(back->Ptr(), leaf->Ptr()), 0);

  kstr::owning_ptr<X509CertRequest> req = X509CertRequest::Create();
  req->SetVersion(0);
  req->GetSubjectName().AddEntryByNID(NID_commonName, MBSTRING_ASC, "req", -1, -1, 0);
  req->SetPubKey(*leafKey);
  kstr::owning_ptr<StackOf_X509Extension> exts = StackOf_X509Extension::Create();
  exts->push_back(X509Extension::CreateV3ConfNID(nullptr, nullptr, NID_subject_alt_name, "DNS:req.example"));
  req->AddExtensions(*exts);
  // Signing comes last because it covers the version, name, key and extensions set above.
  req->Sign(*leafKey, *EVPMessageDigest::CreateSHA256());
  req->Verify(*leafKey);
  EXPECT_THROW(req->Verify(*caKey), CryptoException);

  std::vector<unsigned char> reqDer(3, 0xab);
  req->GetDERRequest(reqDer);
  ASSERT_GT(reqDer.size(), 3u);
  EXPECT_EQ(reqDer[0], 0xab);
  EXPECT_EQ(reqDer[3], 0x30);
  // The three filler bytes are skipped, since decoding has to start at the SEQUENCE tag at index
  // 3.
  kstr::owning_ptr<X509CertRequest> reqBack = X509CertRequest::Create(reqDer.data() + 3, static_cast<int>(reqDer.size() - 3));
  EXPECT_EQ(EVP_PKEY_eq(reqBack->GetPubKey()->Ptr(), leafKey->Ptr()), 1);
  EXPECT_EQ(reqBack->GetExtensions()->size(), 1u);

  kstr::owning_ptr<X509CertRequest> bare = X509CertRequest::Create();
  EXPECT_THROW(bare->GetExtensions(), CryptoException);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(CryptoX509, CertificateReadsFromPemFileAndPrints) {
  kxtest::TempCwd cwd;
  {
    // The inner scope ends the writing handle before the file is opened again for reading.
    kstr::StdIOFile out("leaf.pem", "w");
    ASSERT_TRUE(PEM_write_X509(out.Get(), leaf->Ptr()));
  }
  kstr::StdIOFile in("leaf.pem", "r");
  kstr::owning_ptr<X509Cert> cert = X509Cert::Create(in);
  EXPECT_EQ(X509_cmp(cert->Ptr(), leaf->Ptr()), 0);
  EXPECT_EQ(EVP_PKEY_eq(cert->GetPubKey()->Ptr(), leafKey->Ptr()), 1);
  const std::string details = cert->GetCertDetails();
  // The full printout writes "CN=leaf" without spaces, unlike GetOneLine, which gives "CN = leaf".
  EXPECT_NE(details.find("Subject: CN=leaf"), std::string::npos) << details;
  EXPECT_NE(details.find("DNS:host.example"), std::string::npos);

  EXPECT_THROW(X509Cert::Create(in), Exception);  // at the end: no more certificates
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(CryptoX509, StoreAcceptsTheSameCertificateTwice) {
  kstr::owning_ptr<SSLContext> ctx = SSLContext::Create(SSLContext::Method::SSLV23);
  // The store is lent by ctx, so ctx has to stay alive while it is used.
  X509Store* store = ctx->GetCertStore();
  store->AddCert(*ca);
  store->AddCert(*ca);
  EXPECT_EQ(ERR_get_error(), 0u);
}

// Collects the length of each observed erase, in order; it is global because the observer is a
// plain function with no state of its own.
std::vector<std::size_t> g_erased;
void RecordErase(const void*, std::size_t length) { g_erased.push_back(length); }

TEST_F(CryptoX509, Pkcs12RoundTripsUnderItsPasswordOnly) {
  kxtest::TempCwd cwd;
  const kstr::Password password = cryptotest::MakePassword("s3cret");
  kstr::owning_ptr<StackOf_X509Cert> chain = StackOf_X509Cert::Create();
  // The chain takes ownership of what is pushed, so it gets a duplicate and the fixture keeps its
  // own CA certificate.
  chain->push_back(Own<X509Cert>(X509_dup(ca->Ptr())));
  {
    kstr::owning_ptr<PKCS12Store> store = PKCS12Store::Create(password, "leaf", *leafKey, *leaf, chain.get());
    kstr::StdIOFile out("leaf.p12", "wb");
    store->Save(out);
  }
  kstr::StdIOFile in("leaf.p12", "rb");
  kstr::owning_ptr<PKCS12Store> store = PKCS12Store::Create(in);
  {
    // The bytes form is the file form.
    std::FILE* f = std::fopen("leaf.p12", "rb");
    ASSERT_NE(f, nullptr);
    std::string file(1 << 16, '\0');
    file.resize(std::fread(file.data(), 1, file.size(), f));
    std::fclose(f);
    EXPECT_EQ(store->SaveToString(), file);
  }

  // Cleared just before the observer is installed, so that only erasures made while opening and
  // destroying the parsed store are counted.
  g_erased.clear();
  kstr::test::EraseObserver previous = kstr::test::SetSecureEraseObserver(RecordErase);
  {
    ParsedPKCS12Store parsed(*store, password);
    ASSERT_NE(parsed.GetCert(), nullptr);
    ASSERT_NE(parsed.GetPrivateKey(), nullptr);
    EXPECT_EQ(X509_cmp(parsed.GetCert()->Ptr(), leaf->Ptr()), 0);
    EXPECT_EQ(EVP_PKEY_eq(parsed.GetPrivateKey()->Ptr(), leafKey->Ptr()), 1);
    ASSERT_NE(parsed.GetCACerts(), nullptr);
    ASSERT_EQ(parsed.GetCACerts()->size(), 1u);
    EXPECT_EQ(X509_cmp((*parsed.GetCACerts())[0]->Ptr(), ca->Ptr()), 0);
  }
  // Restored after the scope above, so erasures made by the parsed store's destructor are still
  // recorded.
  kstr::test::SetSecureEraseObserver(previous);
  // The plain copy was erased: its characters, then the whole buffer.
  EXPECT_EQ(g_erased, (std::vector<std::size_t>{6, 7}));

  EXPECT_THROW(ParsedPKCS12Store(*store, cryptotest::MakePassword("wrong")), Exception);
  EXPECT_EQ(ERR_get_error(), 0u);

  // Without CA certificates there is no chain.
  const kstr::Password pw = cryptotest::MakePassword("pw");
  kstr::owning_ptr<PKCS12Store> lone = PKCS12Store::Create(pw, "lone", *leafKey, *leaf, nullptr);
  ParsedPKCS12Store loneParsed(*lone, pw);
  EXPECT_EQ(loneParsed.GetCACerts(), nullptr);

  kstr::StdIOFile garbage("leaf.p12", "rb");
  // Starting ten bytes in lands inside the encoding, so the read does not begin at a valid store.
  std::fseek(garbage.Get(), 10, SEEK_SET);
  EXPECT_THROW(PKCS12Store::Create(garbage), Exception);
}

TEST_F(CryptoX509, MemoryStreamCollectsWhatIsPrinted) {
  kstr::owning_ptr<BIOMemStream> bio = BIOMemStream::Create();
  EXPECT_EQ(bio->GetRange().first, bio->GetRange().second);
  leaf->GetSubjectName().Print(*bio, 2, XN_FLAG_ONELINE);
  const BIOMemStream::Range r = bio->GetRange();
  // The indent of 2 puts two spaces in front of the name.
  EXPECT_EQ(std::string(r.first, r.second), "  CN = leaf");
}

}  // namespace
