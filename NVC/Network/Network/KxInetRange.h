#ifndef KXINETRANGE_H
#define KXINETRANGE_H

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>

#include "KxInetAddress.h"

// An inclusive range of IPv4 or IPv6 addresses, from two bounds or from the
// text forms "low-high" and "address/prefix". A plain value. Invariant after
// the checking constructors: start <= end in the address order that
// matching uses (KxInetAddress's operator<), both of one family.
//
// Throws KxInvalidRange for malformed text; KxNetworkException (address
// parsing, resolution) and boost::bad_lexical_cast (a prefix that is not a
// number) pass through. Host names in the text are resolved (IPv4 only) on the
// calling thread.
class KxInetRange {
 public:
  class KxInvalidRange : public std::exception {
   public:
    explicit KxInvalidRange(std::string message) : m_message(std::move(message)) {}
    ~KxInvalidRange() override;
    const char* what() const noexcept override { return m_message.c_str(); }

   private:
    std::string m_message;
  };

  KxInetRange();  // 0.0.0.0 to 0.0.0.0
  KxInetRange(const KxInetAddress& start, const KxInetAddress& end);  // checked
  explicit KxInetRange(const std::string& ipRange);                   // Check()
  // The same text forms, each bound numeric text only (IPv4 or IPv6, as the
  // resolving entry reads them): a host name raises KxInvalidRange and is
  // never resolved. For input from clients that must not make us wait on DNS.
  static KxInetRange FromNumericText(const std::string& ipRange);
  // One address as a bound of FromNumericText reads it (IPv4 in the classic
  // forms, 255.255.255.255 included; IPv6, bracketed or not; no port),
  // never resolving: a host name gives false and `out` is untouched. For
  // stored or received addresses that must not make anybody wait on DNS.
  static bool NumericAddress(const std::string& text, KxInetAddress& out);
  KxInetRange(const KxInetRange& range) = default;
  KxInetRange& operator=(const KxInetRange& range) = default;

  KxInetAddress GetStart() const { return m_start; }
  KxInetAddress GetEnd() const { return m_end; }

  // Parses the text into the bounds. On a throw the range is unchanged.
  void Check(const std::string& ipRange);
  // Check() with numeric bounds only (FromNumericText).
  void CheckNumeric(const std::string& ipRange);
  // Splits at the first '-' (else the first '/', which sets hasMask); no
  // separator gives the same text for both. Outputs are trimmed.
  void SplitIps(const std::string& ip, std::string& startRange, std::string& endRange, bool& hasMask);
  // The text of the last address of the prefix `mask` from `startRange`; the
  // start is not rounded down ("10.0.0.5/24" ends at 10.0.0.255).
  std::string GetNetMaskRange(const KxInetAddress& startRange, const std::string& mask);
  // Lowest `numBits` bits set (numBits <= 32).
  uint32_t GenerateMask(uint32_t numBits);
  void RangeSanityCheck();

 private:
  static void SanityCheck(const KxInetAddress& start, const KxInetAddress& end);
  void Check(const std::string& ipRange, bool numericOnly);

  KxInetAddress m_start;
  KxInetAddress m_end;
};

// "start-end", each as KxInetAddress::ToString gives it.
std::ostream& operator<<(std::ostream& os, const KxInetRange& range);

#endif
