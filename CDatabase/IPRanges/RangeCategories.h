// What both range types share: the owned category array and the big-endian
// fields of their binary form.
#ifndef RANGECATEGORIES_H
#define RANGECATEGORIES_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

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

}  // namespace kxipranges

#endif
