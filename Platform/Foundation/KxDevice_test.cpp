/*
 * Drives the exact and integer transfers through an in-memory device that moves only a few bytes
 * per call, so the loops behind them have to run several times. One test reads the written bytes
 * back through a second device, one lets the input end or the output stall too early, and one
 * checks the defaults for seeking.
 */
#include "KxDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "KxException.h"

namespace {

// Hands out and takes in at most `step` bytes per call, like a busy socket.
class DribbleDevice : public KxDevice {
 public:
  explicit DribbleDevice(std::string in, size_t step = 1) : m_in(std::move(in)), m_step(step) {}
  ssize_t Read(char* buffer, size_t bytes) override {
    // At the end of the input the remaining size makes this 0, which ReadExactly takes as no
    // progress.
    size_t n = std::min({bytes, m_step, m_in.size() - m_pos});
    m_in.copy(buffer, n, m_pos);
    m_pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Write(const char* buffer, size_t bytes) override {
    if (refuseWrites) return 0;
    size_t n = std::min(bytes, m_step);
    out.append(buffer, n);
    return static_cast<ssize_t>(n);
  }
  bool Flush() override { return true; }
  void Close() override {}
  std::string out;
  bool refuseWrites = false;

 private:
  std::string m_in;
  size_t m_pos = 0;
  size_t m_step;
};

TEST(KxDevice, IntegersAreBigEndianAcrossPartialTransfers) {
  DribbleDevice dev("");
  dev.WriteUInt16(0x0102);
  dev.WriteUInt32(0x03040506);
  dev.WriteUInt64(0x0708090A0B0C0D0E);
  EXPECT_EQ(dev.out, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E"));

  DribbleDevice in(dev.out);
  EXPECT_EQ(in.ReadUInt16(), 0x0102);
  EXPECT_EQ(in.ReadUInt32(), 0x03040506u);
  EXPECT_EQ(in.ReadUInt64(), 0x0708090A0B0C0D0Eu);
}

TEST(KxDevice, ShortTransfersThrow) {
  DribbleDevice three("abc", 2);
  EXPECT_THROW(three.ReadUInt32(), KxStreamException);
  // Reads of 3, 3 and 1 bytes leave the eighth missing, so the fourth read returns 0 and the call
  // throws.
  DribbleDevice seven("abcdefg", 3);
  EXPECT_THROW(seven.ReadUInt64(), KxStreamException);
  DribbleDevice one("a");
  EXPECT_THROW(one.ReadUInt16(), KxStreamException);
  char b[2];
  DribbleDevice empty("");
  EXPECT_THROW(empty.ReadExactly(b, 2), KxStreamException);

  DribbleDevice full("");
  full.refuseWrites = true;
  EXPECT_THROW(full.WriteUInt32(1), KxStreamException);
}

TEST(KxDevice, NotSeekableByDefault) {
  DribbleDevice dev("");
  EXPECT_FALSE(dev.Seek(0, SEEK_SET));
  EXPECT_EQ(dev.Tell(), -1);
}

}  // namespace
