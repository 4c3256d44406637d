/*
 * Implements a value type that owns its category array, so copies are deep and independent. Text
 * output, comparison and streaming handle the two bounds here and leave the categories to the
 * RangeCategories helpers. The vector operators hand over to WriteRanges and ReadRanges, which
 * call the single-range operators for each element.
 */
#include "IPv4Ranges.h"

#include <cstdio>
#include <istream>
#include <ostream>

#include "RangeCategories.h"

using namespace kxipranges;

IPv4Range::IPv4Range(uint32_t start, uint32_t end, uint16_t count, const uint16_t* categories)
    : m_ipStart(start), m_ipEnd(end), m_numCats(count), m_catList(CopyCategories(count, categories)) {}

// A count of 0 gives the copy a null list, even if the source holds a zero-length array.
IPv4Range::IPv4Range(const IPv4Range& other)
    : m_ipStart(other.m_ipStart),
      m_ipEnd(other.m_ipEnd),
      m_numCats(other.m_numCats),
      m_catList(other.m_numCats != 0 ? CopyCategories(other.m_numCats, other.m_catList.get()) : nullptr) {}

IPv4Range& IPv4Range::operator=(const IPv4Range& other) {
  if (this == &other) return *this;
  m_ipStart = other.m_ipStart;
  m_ipEnd = other.m_ipEnd;
  m_numCats = other.m_numCats;
  m_catList = other.m_numCats != 0 ? CopyCategories(other.m_numCats, other.m_catList.get()) : nullptr;
  return *this;
}

std::string IPv4Range::StrFromIP4Addr(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(a >> 24), int(a >> 16 & 0xFF), int(a >> 8 & 0xFF),
                int(a & 0xFF));
  return text;
}

std::string IPv4Range::ToString() const {
  return StrFromIP4Addr(m_ipStart) + "-" + StrFromIP4Addr(m_ipEnd) + CategoriesText(m_numCats, m_catList.get());
}

bool IPv4Range::isCongruent(const IPv4Range& other, bool debug) const {
  // Bounds come first, so a category mismatch is reported only for ranges with equal bounds.
  if (m_ipStart != other.m_ipStart || m_ipEnd != other.m_ipEnd) {
    if (debug)
      std::printf("Error: address range does not match %s-%s != %s-%s\n", StrFromIP4Addr(m_ipStart).c_str(),
                  StrFromIP4Addr(m_ipEnd).c_str(), StrFromIP4Addr(other.m_ipStart).c_str(),
                  StrFromIP4Addr(other.m_ipEnd).c_str());
    return false;
  }
  return SameCategories(m_numCats, m_catList.get(), other.m_numCats, other.m_catList.get(), debug);
}

std::ostream& operator<<(std::ostream& out, const IPv4Range& range) {
  WriteBe(out, range.m_ipStart, 4);
  WriteBe(out, range.m_ipEnd, 4);
  WriteCategories(out, range.m_numCats, range.m_catList.get());
  return out;
}

// Bytes the stream can't supply read as 0 and leave it in a failed state, so test the stream
// before using the range, as ReadRanges does.
std::istream& operator>>(std::istream& in, IPv4Range& range) {
  range.m_ipStart = static_cast<uint32_t>(ReadBe(in, 4));
  range.m_ipEnd = static_cast<uint32_t>(ReadBe(in, 4));
  ReadCategories(in, range.m_numCats, range.m_catList);
  return in;
}

std::ostream& operator<<(std::ostream& out, const IPv4RangeVector_t& ranges) { return WriteRanges(out, ranges); }

std::istream& operator>>(std::istream& in, IPv4RangeVector_t& ranges) { return ReadRanges(in, ranges); }
