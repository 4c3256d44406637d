/*
 * Pins the checksum to its standard check value and shows that cutting the input, by hand or
 * through a device's block reads, leaves the result the same.
 */
#include "KxCRC.h"

#include <gtest/gtest.h>

#include <string>

#include "KxStringDevice.h"

namespace {

TEST(KxCRCTest, StandardCheckValueAndChainingAtEverySplit) {
  const std::string digits = "123456789";
  EXPECT_EQ(KxCRC::Crc32Buffer(digits.data(), digits.size()), 0xCBF43926u);
  EXPECT_EQ(KxCRC::Crc32Buffer(digits.data(), 0), 0u);
  // Both ends are included: split 0 has an empty first part, split 9 an empty second one.
  for (size_t split = 0; split <= digits.size(); ++split) {
    SCOPED_TRACE(split);
    uint32_t first = KxCRC::Crc32Buffer(digits.data(), split);
    EXPECT_EQ(KxCRC::Crc32Append(digits.data() + split, digits.size() - split, first), 0xCBF43926u);
  }
  EXPECT_EQ(KxCRC::Crc32Append(nullptr, 0, 0x1234u), 0x1234u);  // nothing more: unchanged
}

TEST(KxCRCTest, FileReadsFromTheCurrentPositionInChunks) {
  // More than one block is needed to test the chaining: 5000 bytes are four blocks of 1024 and one
  // of 904.
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  std::string text = data;
  KxStringDevice device(text);
  EXPECT_EQ(KxCRC::Crc32File(device), KxCRC::Crc32Buffer(data.data(), data.size()));
  EXPECT_EQ(KxCRC::Crc32File(device), 0u);  // at its end: nothing left, not rewound

  std::string part = data;
  KxStringDevice positioned(part);
  char skip[100];
  ASSERT_EQ(positioned.Read(skip, sizeof skip), 100);
  EXPECT_EQ(KxCRC::Crc32File(positioned), KxCRC::Crc32Buffer(data.data() + 100, data.size() - 100));
}

}  // namespace
