/*
 * Keeps each bound in two forms: a pair of 64-bit numbers, and a hexadecimal text derived from it.
 * Ordering, congruence, printing and streaming use the numbers; isContained, like the inserts and
 * lookups of IPLookupMap, parses the texts into 128-bit values. The constructors that take
 * addresses build the texts, and copies carry them along.
 */
#include "IPv6Ranges.h"

#include <cstdio>
#include <istream>
#include <ostream>

#include "IPLookupMap.h"
#include "RangeCategories.h"

using namespace kxipranges;

// Prints four zero-padded 32-bit pieces, so the length is fixed: {0, 1} gives "0x", 31 zeros and a
// 1. That is 34 characters and the terminator, which `out` must have room for.
void Uint128ToString(const uint64_t a[2], char* out) {
  std::snprintf(out, 35, "0x%08x%08x%08x%08x", unsigned(a[0] >> 32), unsigned(a[0] & 0xFFFFFFFFu),
                unsigned(a[1] >> 32), unsigned(a[1] & 0xFFFFFFFFu));
}

namespace {

// The low halves decide only when the high halves are equal: {0, 5} is less than {1, 0}.
bool Less(const uint64_t a[2], const uint64_t b[2]) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; }

// Writes the 16 bytes as they lie in memory, so a reader needs the same byte order as the writer.
void WriteNative(std::ostream& out, const uint64_t a[2]) { out.write(reinterpret_cast<const char*>(a), 16); }

void ReadNative(std::istream& in, uint64_t a[2]) {
  // Reading into a zeroed local means that a short read leaves 0 in the missing bytes, not parts
  // of the old bound.
  uint64_t v[2] = {0, 0};
  in.read(reinterpret_cast<char*>(v), 16);
  a[0] = v[0];
  a[1] = v[1];
}

}  // namespace

IPv6Range::IPv6Range(const uint64_t address[2]) {
  m_ipStart[0] = m_ipEnd[0] = address[0];
  m_ipStart[1] = m_ipEnd[1] = address[1];
  MakeTexts();
}

IPv6Range::IPv6Range(const uint64_t start[2], const uint64_t end[2], uint16_t count, const uint16_t* categories)
    : m_numCats(count), m_catList(CopyCategories(count, categories)) {
  m_ipStart[0] = start[0];
  m_ipStart[1] = start[1];
  m_ipEnd[0] = end[0];
  m_ipEnd[1] = end[1];
  MakeTexts();
}

// The member initialisers have already run, so the assignment works on a valid empty range.
IPv6Range::IPv6Range(const IPv6Range& other) { *this = other; }

IPv6Range& IPv6Range::operator=(const IPv6Range& other) {
  if (this == &other) return *this;
  for (int i = 0; i < 2; ++i) {
    m_ipStart[i] = other.m_ipStart[i];
    m_ipEnd[i] = other.m_ipEnd[i];
  }
  m_numCats = other.m_numCats;
  // The copy gets an array of its own; with a count of 0 its list is null.
  m_catList = other.m_numCats != 0 ? CopyCategories(other.m_numCats, other.m_catList.get()) : nullptr;
  m_hexStart = other.m_hexStart;
  m_hexEnd = other.m_hexEnd;
  return *this;
}

// Must run after both bounds are set. A default-constructed range never gets here and keeps empty
// texts, which Uint128FromHex reads as 0.
void IPv6Range::MakeTexts() {
  char text[35];
  Uint128ToString(m_ipStart, text);
  m_hexStart = text;
  Uint128ToString(m_ipEnd, text);
  m_hexEnd = text;
}

// Compares this end with the other start: 1-0xffff is less than a range starting at 0x10000, but
// not less than one starting at 0xffff, as the two share an address.
bool IPv6Range::operator<(const IPv6Range& other) const { return Less(m_ipEnd, other.m_ipStart); }
bool IPv6Range::operator>(const IPv6Range& other) const { return Less(other.m_ipEnd, m_ipStart); }

std::string IPv6Range::StrFromIP6Addr(const uint64_t a[2]) {
  // Four groups of 8 digits and three colons take 35 characters, plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%08x:%08x:%08x:%08x", unsigned(a[0] >> 32), unsigned(a[0] & 0xFFFFFFFFu),
                unsigned(a[1] >> 32), unsigned(a[1] & 0xFFFFFFFFu));
  return text;
}

std::string IPv6Range::ToString() const {
  return StrFromIP6Addr(m_ipStart) + "-" + StrFromIP6Addr(m_ipEnd) + CategoriesText(m_numCats, m_catList.get());
}

bool IPv6Range::isCongruent(const IPv6Range& other, bool debug) const {
  if (m_ipStart[0] != other.m_ipStart[0] || m_ipStart[1] != other.m_ipStart[1] || m_ipEnd[0] != other.m_ipEnd[0] ||
      m_ipEnd[1] != other.m_ipEnd[1]) {
    if (debug)
      std::printf("Error: address range does not match %s-%s != %s-%s\n", StrFromIP6Addr(m_ipStart).c_str(),
                  StrFromIP6Addr(m_ipEnd).c_str(), StrFromIP6Addr(other.m_ipStart).c_str(),
                  StrFromIP6Addr(other.m_ipEnd).c_str());
    return false;
  }
  return SameCategories(m_numCats, m_catList.get(), other.m_numCats, other.m_catList.get(), debug);
}

// Sends the address through the same text form and parser as the bounds, so all three compare as
// plain 128-bit numbers.
bool IPv6Range::isContained(const uint64_t address[2]) const {
  char text[35];
  Uint128ToString(address, text);
  const kxipranges::uint128_t a = kxipranges::Uint128FromHex(text);
  return kxipranges::Uint128FromHex(m_hexStart) <= a && a <= kxipranges::Uint128FromHex(m_hexEnd);
}

std::ostream& operator<<(std::ostream& out, const IPv6Range& range) {
  WriteNative(out, range.m_ipStart);
  WriteNative(out, range.m_ipEnd);
  WriteCategories(out, range.m_numCats, range.m_catList.get());
  return out;
}

std::istream& operator>>(std::istream& in, IPv6Range& range) {
  ReadNative(in, range.m_ipStart);
  ReadNative(in, range.m_ipEnd);
  ReadCategories(in, range.m_numCats, range.m_catList);
  return in;
}

std::ostream& operator<<(std::ostream& out, const IPv6RangeVector_t& ranges) { return WriteRanges(out, ranges); }

std::istream& operator>>(std::istream& in, IPv6RangeVector_t& ranges) { return ReadRanges(in, ranges); }
