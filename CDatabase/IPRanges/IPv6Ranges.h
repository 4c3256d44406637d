// An IPv6 address range with its category numbers, and its text and binary
// forms. A bound is two u64: element 0 the first eight address bytes and
// element 1 the last eight, each a big-endian number held in host order, so
// the pair compares as one 128-bit number.
#ifndef IPV6RANGES_H
#define IPV6RANGES_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// "0x" and 32 lower-case hexadecimal digits into `out` (35 bytes with the
// terminator).
void Uint128ToString(const uint64_t address[2], char* out);

class IPv6Range {
 public:
  IPv6Range() = default;
  // A lookup target: one address, no categories.
  explicit IPv6Range(const uint64_t address[2]);
  IPv6Range(const uint64_t start[2], const uint64_t end[2], uint16_t count, const uint16_t* categories);
  IPv6Range(const IPv6Range& other);
  IPv6Range& operator=(const IPv6Range& other);
  ~IPv6Range() = default;

  const uint64_t* start() const { return m_ipStart; }
  const uint64_t* end() const { return m_ipEnd; }
  uint16_t numCats() const { return m_numCats; }
  const uint16_t* catList() const { return m_catList.get(); }
  const std::string& hexStart() const { return m_hexStart; }
  const std::string& hexEnd() const { return m_hexEnd; }

  // Ends before `other` begins; begins after `other` ends. Overlapping
  // ranges are neither.
  bool operator<(const IPv6Range& other) const;
  bool operator>(const IPv6Range& other) const;

  // "%08x:%08x:%08x:%08x", most significant word first.
  static std::string StrFromIP6Addr(const uint64_t address[2]);
  std::string ToString() const;
  bool isCongruent(const IPv6Range& other, bool debug) const;
  // start <= address <= end, read from the hexadecimal texts.
  bool isContained(const uint64_t address[2]) const;

  // Bounds as the machine stores each u64 (not big-endian); count and
  // categories big-endian. The reader leaves the texts as they were.
  friend std::ostream& operator<<(std::ostream& out, const IPv6Range& range);
  friend std::istream& operator>>(std::istream& in, IPv6Range& range);

 private:
  void MakeTexts();

  uint64_t m_ipStart[2] = {0, 0};
  uint64_t m_ipEnd[2] = {0, 0};
  uint16_t m_numCats = 0;
  std::unique_ptr<uint16_t[]> m_catList;
  std::string m_hexStart;
  std::string m_hexEnd;
};

using IPv6RangeVector_t = std::vector<IPv6Range>;

std::ostream& operator<<(std::ostream& out, const IPv6RangeVector_t& ranges);
std::istream& operator>>(std::istream& in, IPv6RangeVector_t& ranges);

#endif
