#ifndef RULEDESK_VERIFIEDCREDENTIALS_H
#define RULEDESK_VERIFIEDCREDENTIALS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "Password.h"

// Basic credentials lately found right, so that a right password costs a
// keyed digest and a lookup instead of the slow hash of the stored form.
// Only digests are kept: HMAC-SHA-256 under a random key made for this
// object (never stored), over a tag of the account (its user name and the
// stored form of its password) and the password the request gave. A new
// password changes the tag, so what was right before no longer matches.
//
// An entry lives `lifetime` after its last use; at most `capacity` are
// kept (a full table forgets the entry used longest ago). Time is read from
// kstr::Clock (tests fix it).
//
// Thread-safe: lookups share a reader lock (the use time is an atomic);
// additions take it alone.
class VerifiedCredentials {
 public:
  using Digest = std::array<unsigned char, 32>;
  using Key = std::array<unsigned char, 32>;

  // std::runtime_error when no random key can be had.
  VerifiedCredentials(std::chrono::seconds lifetime, std::size_t capacity);
  // With the given key instead (tests: the digest of a known input).
  VerifiedCredentials(std::chrono::seconds lifetime, std::size_t capacity, const Key& key);
  VerifiedCredentials(const VerifiedCredentials&) = delete;
  VerifiedCredentials& operator=(const VerifiedCredentials&) = delete;
  ~VerifiedCredentials();

  // The account's tag (made once per change of the credentials).
  Digest TagOf(const std::string& user, const kstr::Password& storedPassword) const;
  // The digest of `password` given for the account of `tag`.
  Digest DigestOf(const Digest& tag, const std::string& password) const;

  // Whether `digest` was added and has been used within the lifetime (the
  // use renews it).
  bool Contains(const Digest& digest) const;
  void Add(const Digest& digest);

 private:
  Digest Mac(const unsigned char* first, std::size_t firstSize, const unsigned char* second,
             std::size_t secondSize) const;

  const std::int64_t m_lifetimeMicros;
  const std::size_t m_capacity;
  Key m_key;
  mutable std::shared_mutex m_lock;
  // Guarded by m_lock; the last use in micros, renewed under the shared lock.
  mutable std::map<Digest, std::atomic<std::int64_t>> m_used;
};

#endif
