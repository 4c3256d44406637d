#ifndef KXCUSTOMDBVARIANT_H
#define KXCUSTOMDBVARIANT_H

#include <string>

#include "CustomDBBuilder.h"

namespace kxdbgen {

// Spoilt custom databases for the reader's tests: each differs from the good
// file only where its name says, and its CRC is computed again.
enum class CustomDbVariant {
  kGood,
  kBuildVersion1,        // build version 1; the range bytes stay, for the reader to skip
  kCutInIPv6Range,       // the file ends inside the last IPv6 range
  kCategoryCountPastEnd,  // the first file-name entry's category count exceeds the bytes left
  kFilenameCountPastEnd,  // the first protocol block's file-name count exceeds the bytes left
};

// Parses "good", "version1", "cut-ipv6", "category-count", "filename-count";
// false for anything else.
bool ParseCustomDbVariant(const std::string& name, CustomDbVariant& variant);

// The builder's file as the variant has it. Throws std::runtime_error when
// the data lacks what the variant changes (no IPv6 range, no URL, or a file
// too large for a 16-bit count to pass its end).
std::string ComposeCustomDbVariant(const CustomDBBuilder& builder, CustomDbVariant variant);

}  // namespace kxdbgen

#endif
