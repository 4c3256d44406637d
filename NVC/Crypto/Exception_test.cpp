/*
 * Checks how OpenSSL's error queue becomes an exception chain and that the queue is empty
 * afterwards. DrainQueue and ChainCodes turn the queue and a caught chain into code lists that can
 * be compared. The tests work on the thread's one error queue, so a code left behind by one could
 * show up in the next.
 */
#include "Exception.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "ErrorStackCleanup.h"
#include "Init.h"
#include "X509Cert.h"

namespace {

using namespace kstr::Crypto;

// Takes the codes off in queue order, oldest first, and leaves the queue empty.
std::vector<unsigned long> DrainQueue() {
  std::vector<unsigned long> codes;
  for (unsigned long c = ERR_get_error(); c != 0; c = ERR_get_error()) codes.push_back(c);
  return codes;
}

// Walks from the thrown exception down its causes, so the newest code comes first. A link that is
// not an Exception is recorded as 0, a value ERR_get_error returns only for an empty queue.
std::vector<unsigned long> ChainCodes(const kstr::BasicException& e) {
  std::vector<unsigned long> codes;
  for (const kstr::BasicException* p = &e; p != nullptr; p = p->GetCause()) {
    const Exception* x = dynamic_cast<const Exception*>(p);
    codes.push_back(x ? x->GetCode() : 0);
  }
  return codes;
}

TEST(CryptoException, ChainCarriesTheQueuedCodesLastFirst) {
  Init::Ensure();
  // Raised in the order X509, PEM, ASN1, so the chain must read ASN1, PEM, X509.
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  ERR_raise(ERR_LIB_PEM, 108);
  ERR_raise(ERR_LIB_ASN1, 168);
  try {
    Exception::ThrowFromLastError();
    FAIL() << "no throw";
  } catch (const Exception& e) {
    const std::vector<unsigned long> chain = ChainCodes(e);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(ERR_GET_LIB(chain[0]), ERR_LIB_ASN1);
    EXPECT_EQ(ERR_GET_LIB(chain[1]), ERR_LIB_PEM);
    EXPECT_EQ(ERR_GET_LIB(chain[2]), ERR_LIB_X509);
    EXPECT_EQ(ERR_GET_REASON(chain[2]), X509_R_CERT_ALREADY_IN_HASH_TABLE);
    EXPECT_EQ(e.GetType(), CryptoException::OpenSSL);
  }
  EXPECT_EQ(ERR_get_error(), 0u);
}

// A real failure that queues several codes: the thrown chain lists them in
// reverse queue order, and nothing is left queued afterwards.
TEST(CryptoException, WrapperFailureChainsEveryQueuedCode) {
  Init::Ensure();
  // A SEQUENCE whose content is an INTEGER where the certificate body belongs.
  const unsigned char bad[] = {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01};
  const unsigned char* p = bad;
  // Parsing directly first records which codes OpenSSL queues for this input, so the test need not
  // hard-code them. d2i_X509 takes the address of a pointer it may advance, hence p beside bad.
  X509* direct = d2i_X509(nullptr, &p, sizeof bad);
  ASSERT_EQ(direct, nullptr);
  const std::vector<unsigned long> queued = DrainQueue();
  // With fewer than two codes the reversed order checked below would prove nothing.
  ASSERT_GE(queued.size(), 2u);
  try {
    X509Cert::Create(bad, sizeof bad);
    FAIL() << "no throw";
  } catch (const Exception& e) {
    const std::vector<unsigned long> chain = ChainCodes(e);
    EXPECT_EQ(chain, std::vector<unsigned long>(queued.rbegin(), queued.rend()));
  }
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST(CryptoException, EmptyQueueThrowsZeroErrcode) {
  ERR_clear_error();
  try {
    Exception::ThrowFromLastError();
    FAIL() << "no throw";
  } catch (const Exception&) {
    // This handler stands before the base class one, which would otherwise accept an Exception as
    // well.
    FAIL() << "an Exception without a code";
  } catch (const CryptoException& e) {
    EXPECT_EQ(e.GetType(), CryptoException::ZeroErrcode);
    EXPECT_STREQ(e.what(), "OpenSSL indicated a problem but its error code is 0");
    EXPECT_EQ(e.GetCause(), nullptr);
  }
  EXPECT_EQ(CryptoException(CryptoException::OpenSSL).GetMessage(), "OpenSSL Error");
}

TEST(CryptoException, DescriptionIsOpenSSLTextAndCloneKeepsTypeAndChain) {
  Init::Ensure();
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  // Peeking reads the oldest code without removing it, so it still ends up as the cause.
  const unsigned long first = ERR_peek_error();
  ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
  try {
    Exception::ThrowFromLastError();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("key values mismatch"), std::string::npos) << e.what();
    kstr::owning_ptr<kstr::BasicException> clone = e.Clone();
    const Exception* copy = dynamic_cast<const Exception*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetCode(), e.GetCode());
    const Exception* cause = dynamic_cast<const Exception*>(copy->GetCause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->GetCode(), first);
    std::ostringstream printed;
    copy->Print(printed, true);
    // This text belongs to the first code, so it can only come from the clone's cause.
    EXPECT_NE(printed.str().find("cert already in hash table"), std::string::npos) << printed.str();
  }
  kstr::owning_ptr<kstr::BasicException> zero = CryptoException(CryptoException::ZeroErrcode).Clone();
  ASSERT_NE(dynamic_cast<CryptoException*>(zero.get()), nullptr);
  EXPECT_EQ(static_cast<CryptoException*>(zero.get())->GetType(), CryptoException::ZeroErrcode);
}

TEST(CryptoException, ErrorQueueIsEmptyAfterEveryWrapperCall) {
  Init::Ensure();
  const unsigned char garbage[] = {0x01, 0x02, 0x03};
  EXPECT_THROW(X509Cert::Create(garbage, sizeof garbage), Exception);
  EXPECT_EQ(ERR_get_error(), 0u);
  auto cert = X509Cert::Create();
  EXPECT_EQ(ERR_get_error(), 0u);
  // Index 5 must be refused on a fresh certificate, again without leaving a code queued.
  EXPECT_THROW(cert->GetExtension(5), CryptoException);
  EXPECT_EQ(ERR_get_error(), 0u);
  {
    // The guard also clears what a caller left queued.
    ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
    ErrorStackCleanup cleanup;
  }
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
