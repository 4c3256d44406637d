// What both range types share: the owned category array and the big-endian
// fields of their binary form.
#ifndef RANGECATEGORIES_H
#define RANGECATEGORIES_H

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kxipranges {

std::unique_ptr<uint16_t[]> CopyCategories(uint16_t count, const uint16_t* categories);
// ": count[c1,c2,]".
std::string CategoriesText(uint16_t count, const uint16_t* categories);
// Prints the first differing count or category when `debug`.
bool SameCategories(uint16_t count, const uint16_t* categories, uint16_t otherCount, const uint16_t* other,
                    bool debug);

void WriteBe(std::ostream& out, uint64_t value, int bytes);
uint64_t ReadBe(std::istream& in, int bytes);
void WriteCategories(std::ostream& out, uint16_t count, const uint16_t* categories);
// Reads the count and a new array of that many entries (also for 0).
void ReadCategories(std::istream& in, uint16_t& count, std::unique_ptr<uint16_t[]>& categories);

// A vector of ranges: a big-endian 32-bit count, then each range. The
// reader appends and stops at the first range the stream cannot give.
template <typename Range>
std::ostream& WriteRanges(std::ostream& out, const std::vector<Range>& ranges) {
  WriteBe(out, ranges.size(), 4);
  for (const Range& r : ranges) out << r;
  return out;
}

template <typename Range>
std::istream& ReadRanges(std::istream& in, std::vector<Range>& ranges) {
  const uint64_t count = ReadBe(in, 4);
  for (uint64_t i = 0; i < count && in; ++i) {
    Range r;
    if (in >> r) ranges.push_back(r);
  }
  return in;
}

}  // namespace kxipranges

#endif
