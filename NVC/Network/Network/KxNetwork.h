#ifndef KXNETWORK_H
#define KXNETWORK_H

#include <cstdint>
#include <string>

class KxInetAddress;

// Byte-order and address-text helpers. Stateless; all members are static.
class KxNetwork {
 public:
  virtual ~KxNetwork();

  // Reverse the 8 bytes (one routine serves both directions).
  static uint64_t NToHLL(uint64_t value);
  static uint64_t HToNLL(uint64_t value);

  // The address text without port ("10.1.2.3", "fe80::1", "::ffff:10.1.2.3").
  // Throws KxNetworkException for an unknown family or a failed conversion.
  static std::string& InetNtoa(const KxInetAddress& addr, std::string& output);
  static std::string InetNtoa(const KxInetAddress& addr);
};

#endif
