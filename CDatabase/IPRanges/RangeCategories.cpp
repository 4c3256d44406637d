/*
 * Copies, prints, compares and streams the category lists of both range types. A list is a count
 * and a pointer that may be null; comparing and writing treat a null list as zeros. Numbers are
 * written most significant byte first, whatever the machine's own order.
 */
#include "RangeCategories.h"

#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>

namespace kxipranges {

// Null stays null, whatever the count; a non-null list with count 0 gives a zero-length array.
std::unique_ptr<uint16_t[]> CopyCategories(uint16_t count, const uint16_t* categories) {
  if (categories == nullptr) return nullptr;
  auto copy = std::make_unique<uint16_t[]>(count);
  if (count != 0) std::memcpy(copy.get(), categories, count * sizeof(uint16_t));
  return copy;
}

std::string CategoriesText(uint16_t count, const uint16_t* categories) {
  std::string text = ": " + std::to_string(count) + "[";
  for (uint16_t i = 0; i < count && categories != nullptr; ++i) text += std::to_string(categories[i]) + ",";
  return text + "]";
}

bool SameCategories(uint16_t count, const uint16_t* categories, uint16_t otherCount, const uint16_t* other,
                    bool debug) {
  if (count != otherCount) {
    if (debug) std::printf("Error: category count mismatch %d != %d\n", count, otherCount);
    return false;
  }
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned mine = categories != nullptr ? categories[i] : 0, theirs = other != nullptr ? other[i] : 0;
    if (mine != theirs) {
      if (debug) std::printf("Error: category %d mismatch %u != %u\n", i, mine, theirs);
      return false;
    }
  }
  return true;
}

void WriteBe(std::ostream& out, uint64_t value, int bytes) {
  char b[8];
  // Highest byte first: 1900 (0x076c) in 2 bytes is shifted by 8 for 07, then by 0 for 6c. `bytes`
  // must not exceed the 8 of the buffer.
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  out.write(b, bytes);
}

uint64_t ReadBe(std::istream& in, int bytes) {
  // Zeroed so that bytes missing after a short read count as 0; callers learn of the failure from
  // the stream state.
  unsigned char b[8] = {};
  in.read(reinterpret_cast<char*>(b), bytes);
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | b[i];
  return value;
}

void WriteCategories(std::ostream& out, uint16_t count, const uint16_t* categories) {
  WriteBe(out, count, 2);
  for (uint16_t i = 0; i < count; ++i) WriteBe(out, categories != nullptr ? categories[i] : 0, 2);
}

void ReadCategories(std::istream& in, uint16_t& count, std::unique_ptr<uint16_t[]>& categories) {
  count = static_cast<uint16_t>(ReadBe(in, 2));
  // A count that was cut short must not size the array or start the loop.
  if (!in) count = 0;
  // The entries start at 0, so those not reached when the stream fails stay 0.
  categories = std::make_unique<uint16_t[]>(count);
  for (uint16_t i = 0; i < count && in; ++i) categories[i] = static_cast<uint16_t>(ReadBe(in, 2));
}

}  // namespace kxipranges
