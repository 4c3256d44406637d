/*
 * Remembers passwords already found right as keyed HMAC-SHA-256 digests, so that a repeat needs no
 * slow hash. TagOf condenses the user name and stored password form, DigestOf binds a presented
 * password to that tag, and Contains and Add look up and record the result. Because the tag feeds
 * the digest, a changed user or stored form no longer matches old entries, which need no clearing.
 * Threads share the map under a shared_mutex; the key stays fixed from construction until the
 * destructor wipes it.
 */
#include "VerifiedCredentials.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>
#include <tuple>

#include "ClearPassword.h"
#include "Clock.h"
#include "SecureEraseMemory.h"

VerifiedCredentials::VerifiedCredentials(std::chrono::seconds lifetime, std::size_t capacity)
    : m_lifetimeMicros(std::chrono::duration_cast<std::chrono::microseconds>(lifetime).count()),
      m_capacity(capacity) {
  // A fresh key for each object makes its digests meaningless to another; without random bytes
  // construction fails.
  if (RAND_bytes(m_key.data(), static_cast<int>(m_key.size())) != 1) {
    throw std::runtime_error("no random key for the remembered credentials");
  }
}

VerifiedCredentials::VerifiedCredentials(std::chrono::seconds lifetime, std::size_t capacity, const Key& key)
    : m_lifetimeMicros(std::chrono::duration_cast<std::chrono::microseconds>(lifetime).count()),
      m_capacity(capacity),
      m_key(key) {}

VerifiedCredentials::~VerifiedCredentials() { kstr::SecureEraseMemory(m_key.data(), m_key.size()); }

VerifiedCredentials::Digest VerifiedCredentials::Mac(const unsigned char* first, std::size_t firstSize,
                                                     const unsigned char* second, std::size_t secondSize) const {
  Digest out{};
  // The two parts are told apart by the first one's length.
  const std::uint64_t length = firstSize;
  unsigned char lengthBytes[8];
  // With user "ab" and stored "c", or "a" and "bc", the joined bytes are equal, but the prefix is
  // 2 or 1.
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<unsigned char>(length >> (8 * i));
  // Fetched once: the algorithm's table is the library's for the process.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                               OSSL_PARAM_construct_end()};
  std::size_t size = 0;
  const bool done = mac != nullptr && EVP_MAC_init(mac, m_key.data(), m_key.size(), params) == 1 &&
                    EVP_MAC_update(mac, lengthBytes, sizeof lengthBytes) == 1 &&
                    EVP_MAC_update(mac, first, firstSize) == 1 && EVP_MAC_update(mac, second, secondSize) == 1 &&
                    EVP_MAC_final(mac, out.data(), &size, out.size()) == 1;
  // Reached on failure too, since the chain above stops early without throwing; freeing null is
  // harmless.
  EVP_MAC_CTX_free(mac);
  if (!done || size != out.size()) throw std::runtime_error("HMAC-SHA-256 failed");
  return out;
}

VerifiedCredentials::Digest VerifiedCredentials::TagOf(const std::string& user,
                                                       const kstr::Password& storedPassword) const {
  const kstr::PolicyBroker::PolicyDB::ClearPassword stored(storedPassword);
  return Mac(reinterpret_cast<const unsigned char*>(user.data()), user.size(), stored.data(), stored.size());
}

VerifiedCredentials::Digest VerifiedCredentials::DigestOf(const Digest& tag, const std::string& password) const {
  return Mac(tag.data(), tag.size(), reinterpret_cast<const unsigned char*>(password.data()), password.size());
}

bool VerifiedCredentials::Contains(const Digest& digest) const {
  const std::int64_t now = kstr::Clock::NowMicros();
  // A shared lock suffices: only the atomic time changes, not the map's structure.
  std::shared_lock<std::shared_mutex> lock(m_lock);
  const auto found = m_used.find(digest);
  if (found == m_used.end()) return false;
  std::atomic<std::int64_t>& used = found->second;
  // The lifetime runs from the last use: with 60 s, a hit at 50 s extends the entry to 110 s. An
  // expired entry stays until Add renews or evicts it.
  if (now - used.load(std::memory_order_relaxed) >= m_lifetimeMicros) return false;
  used.store(now, std::memory_order_relaxed);
  return true;
}

void VerifiedCredentials::Add(const Digest& digest) {
  // Without this return, the eviction loop would erase end() of an empty map.
  if (m_capacity == 0) return;
  const std::int64_t now = kstr::Clock::NowMicros();
  std::unique_lock<std::shared_mutex> lock(m_lock);
  auto found = m_used.find(digest);
  if (found != m_used.end()) {
    found->second.store(now, std::memory_order_relaxed);
    return;
  }
  // Evicts the least recently used entry by a full scan, so the cost grows with the capacity.
  while (m_used.size() >= m_capacity) {
    auto oldest = m_used.begin();
    for (auto it = m_used.begin(); it != m_used.end(); ++it) {
      if (it->second.load(std::memory_order_relaxed) < oldest->second.load(std::memory_order_relaxed)) oldest = it;
    }
    m_used.erase(oldest);
  }
  // Built in place because an atomic can be neither copied nor moved.
  m_used.emplace(std::piecewise_construct, std::forward_as_tuple(digest), std::forward_as_tuple(now));
}
