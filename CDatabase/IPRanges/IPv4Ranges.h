// An IPv4 address range with its category numbers, and its text and binary
// forms. Addresses are host-order numbers, first octet most significant.
#ifndef IPV4RANGES_H
#define IPV4RANGES_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class IPv4Range {
 public:
  IPv4Range() = default;
  // A lookup target: one address, no categories.
  explicit IPv4Range(uint32_t address) : m_ipStart(address), m_ipEnd(address) {}
  // Copies `categories` (count entries) when given; without them count must be 0.
  IPv4Range(uint32_t start, uint32_t end, uint16_t count, const uint16_t* categories);
  IPv4Range(const IPv4Range& other);
  IPv4Range& operator=(const IPv4Range& other);
  ~IPv4Range() = default;

  uint32_t start() const { return m_ipStart; }
  uint32_t end() const { return m_ipEnd; }
  uint16_t numCats() const { return m_numCats; }
  const uint16_t* catList() const { return m_catList.get(); }

  // "a.b.c.d".
  static std::string StrFromIP4Addr(uint32_t address);
  // "first-last: count[c1,c2,]".
  std::string ToString() const;
  // Same bounds and the same categories in the same order; with `debug` the
  // first difference goes to standard output.
  bool isCongruent(const IPv4Range& other, bool debug) const;

  // Big-endian start, end, count and categories.
  friend std::ostream& operator<<(std::ostream& out, const IPv4Range& range);
  friend std::istream& operator>>(std::istream& in, IPv4Range& range);

 private:
  uint32_t m_ipStart = 0;
  uint32_t m_ipEnd = 0;
  uint16_t m_numCats = 0;
  std::unique_ptr<uint16_t[]> m_catList;
};

using IPv4RangeVector_t = std::vector<IPv4Range>;

// A big-endian 32-bit count, then each range. The reader appends to the
// vector and stops at the first range the stream cannot give.
std::ostream& operator<<(std::ostream& out, const IPv4RangeVector_t& ranges);
std::istream& operator>>(std::istream& in, IPv4RangeVector_t& ranges);

#endif
