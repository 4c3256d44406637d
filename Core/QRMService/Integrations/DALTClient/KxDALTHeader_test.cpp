#include "KxDALTHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "EventLogCapture.h"
#include "KxBStream.h"
#include "KxException.h"
#include "KxStringDevice.h"

namespace {

// A string device that counts reads and flushes.
class CountingDevice : public KxStringDevice {
 public:
  explicit CountingDevice(std::string& text) : KxStringDevice(text) {}
  ssize_t Read(char* buffer, size_t bytes) override {
    ++reads;
    return KxStringDevice::Read(buffer, bytes);
  }
  bool Flush() override {
    ++flushes;
    return true;
  }
  int reads = 0;
  int flushes = 0;
};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The header's remaining ten bytes as a request sends them.
std::string Rest(std::uint16_t version, std::uint16_t command, std::uint32_t id) {
  std::string s;
  s += static_cast<char>(version >> 8);
  s += static_cast<char>(version & 0xFF);
  s += static_cast<char>(command >> 8);
  s += static_cast<char>(command & 0xFF);
  s += std::string("\x12\x34", 2);  // flag word, ignored
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((id >> shift) & 0xFF);
  return s;
}

TEST(KxDALTHeader, ReadAndAnswerTable) {
  struct Case {
    const char* name;
    std::uint16_t length;
    std::string rest;
    KxDALTHeader::DALT_STATUS readStatus;
    KxDALTHeader::DALT_STATUS answer;
    unsigned short bodyLength;
    std::string reply;
    int flushes;
  };
  const Case cases[] = {
      {"short", 11, Rest(0x0401, 129, 7), KxDALTHeader::INVALID_REQUEST_HEADER, KxDALTHeader::INVALID_REQUEST_HEADER,
       0, "00 0C 00 00 00 00 00 00 00 00 00 00", 1},
      {"bad version", 20, Rest(0x0300, 129, 7), KxDALTHeader::API_BAD_VERSION, KxDALTHeader::API_BAD_VERSION, 0,
       "00 0C 03 00 00 00 00 00 00 00 00 00", 1},
      {"unknown command", 12, Rest(0x0401, 0x77, 0xA1B2C3D4), KxDALTHeader::DALT_NO_ERROR,
       KxDALTHeader::INVALID_REQUEST_HEADER, 0, "00 0C 04 01 80 02 00 01 A1 B2 C3 D4", 1},
      {"old version error", 12, Rest(0x0200, 0x77, 5), KxDALTHeader::DALT_NO_ERROR, KxDALTHeader::INVALID_REQUEST, 0,
       "00 0C 02 00 00 77 00 00 00 00 00 05", 1},
      {"success", 16, Rest(0x0001, 133, 9), KxDALTHeader::DALT_NO_ERROR, KxDALTHeader::DALT_NO_ERROR, 4,
       "00 10 00 01 00 85 00 00 00 00 00 09", 0},
      {"length wraps", 16, Rest(0x0440, 163, 1), KxDALTHeader::DALT_NO_ERROR, KxDALTHeader::DALT_NO_ERROR, 65530,
       "00 06 04 40 00 A3 00 00 00 00 00 01", 0},
  };
  for (const Case& tc : cases) {
    std::string input = tc.rest;
    CountingDevice in(input);
    KxBStream inStream(in);
    KxDALTHeader header;
    EXPECT_EQ(header.readRequestHeader(inStream, tc.length), tc.readStatus) << tc.name;
    if (tc.length < 12) {
      EXPECT_EQ(in.reads, 0) << tc.name;
    }
    if (tc.readStatus == KxDALTHeader::DALT_NO_ERROR) {
      EXPECT_EQ(header.getRequestBodyLength(), tc.length - 12) << tc.name;
    }

    std::string output;
    CountingDevice out(output);
    {
      KxBStream outStream(out);
      header.writeResponseHeader(outStream, tc.answer, tc.bodyLength);
      EXPECT_EQ(out.flushes, tc.flushes) << tc.name;
      outStream.Flush();  // a success header waits for its body
    }
    EXPECT_EQ(Hex(output), tc.reply) << tc.name;
  }
}

TEST(KxDALTHeader, ReportsBadStatusAndStreamEndingInsideTheHeader) {
  kxtest::EventLogCapture capture;
  std::string input = std::string("\x04\x01\x00", 3);  // ends inside the command word
  KxStringDevice in(input);
  KxBStream inStream(in);
  KxDALTHeader header;
  EXPECT_THROW(header.readRequestHeader(inStream, 30), KxStreamException);
  EXPECT_TRUE(capture.HasReport("KxDALTHeader::readRequestHeader: exception reading header."));

  std::string output;
  KxStringDevice out(output);
  KxBStream outStream(out);
  header.writeResponseHeader(outStream, KxDALTHeader::INVALID_REQUEST_HEADER, 0);
  EXPECT_TRUE(capture.HasReport("KxDALTHeader::writeResponseHeader: entered with bad status = 32770"));
}

}  // namespace
