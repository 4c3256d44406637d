/*
 * Takes the file a builder composes and damages one spot in it, found through the offsets that
 * Compose reports in its Layout. The good variant returns at once with the bytes untouched, while
 * the others meet at StampCrc, so the checksum matches the damaged bytes. When the data has no
 * place for the change, Need throws instead of letting an unspoilt file through.
 */
#include "KxCustomDbVariant.h"

#include <stdexcept>
#include <utility>

#include "KxEndian.h"

namespace kxdbgen {

namespace {

std::size_t Need(std::size_t at, const char* what) {
  if (at == CustomDBBuilder::Layout::kNone) throw std::runtime_error(std::string("custom variant: ") + what);
  return at;
}

}  // namespace

// Compares whole names, case included; on false, variant keeps the value it came with.
bool ParseCustomDbVariant(const std::string& name, CustomDbVariant& variant) {
  static const std::pair<const char*, CustomDbVariant> names[] = {
      {"good", CustomDbVariant::kGood},
      {"version1", CustomDbVariant::kBuildVersion1},
      {"cut-ipv6", CustomDbVariant::kCutInIPv6Range},
      {"category-count", CustomDbVariant::kCategoryCountPastEnd},
      {"filename-count", CustomDbVariant::kFilenameCountPastEnd}};
  for (const auto& n : names) {
    if (name == n.first) {
      variant = n.second;
      return true;
    }
  }
  return false;
}

std::string ComposeCustomDbVariant(const CustomDBBuilder& builder, CustomDbVariant variant) {
  CustomDBBuilder::Layout at;
  std::string file = builder.Compose(&at);
  switch (variant) {
    case CustomDbVariant::kGood:
      return file;
    case CustomDbVariant::kBuildVersion1:
      kx_endian::Put16(&file[at.buildVersion], 1);
      break;
    case CustomDbVariant::kCutInIPv6Range:
      // Keep the first address and half of the last.
      file.resize(Need(at.lastIpv6Range, "the description has no IPv6 range") + 16 + 8);
      break;
    case CustomDbVariant::kCategoryCountPastEnd: {
      const std::size_t count = Need(at.firstCategoryCount, "the description has no URL");
      const std::size_t left = file.size() - (count + 2);
      // The spoilt count is left + 1 and must still fit 16 bits: 65534 bytes left give 65535, but
      // 65535 would wrap to 0.
      if (left >= 0xFFFF) throw std::runtime_error("custom variant: too many bytes follow for a 16-bit count");
      kx_endian::Put16(&file[count], static_cast<std::uint16_t>(left + 1));
      break;
    }
    case CustomDbVariant::kFilenameCountPastEnd: {
      const std::size_t count = Need(at.firstFilenameCount, "the description has no URL");
      // The field itself is 4 bytes, so with 100 bytes behind it the count becomes 101.
      kx_endian::Put32(&file[count], static_cast<std::uint32_t>(file.size() - (count + 4) + 1));
      break;
    }
  }
  CustomDBBuilder::StampCrc(file);
  return file;
}

}  // namespace kxdbgen
