#include "KxDALTRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "KxBStream.h"
#include "KxInetAddress.h"
#include "KxStringDevice.h"

namespace {

TEST(KxDALTRequest, AddressFieldTable) {
  struct Case {
    const char* written;  // null: nothing written, `wire` is read
    std::string wire;
    std::string readBack;  // KxInetAddress::ToString of what reads back
    bool v4;
  };
  const std::string z10(10, '\0');
  const Case cases[] = {
      {"10.1.2.3", z10 + std::string("\xFF\xFF\x0A\x01\x02\x03", 6), "10.1.2.3", true},
      {"127.0.0.1", std::string(15, '\0') + "\x01", "::1", false},
      {"0.0.0.0", std::string(16, '\0'), "0.0.0.0", true},
      {"2001:db8::7", std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07", "2001:db8::7", false},
      {nullptr, z10 + std::string("\xFF\xFF\x0A\x00\x00\x01", 6), "10.0.0.1", true},
  };
  for (const Case& tc : cases) {
    std::string bytes;
    KxStringDevice device(bytes);
    KxBStream stream(device);
    if (tc.written) {
      EXPECT_TRUE(KxDALTRequest::SendIpAddress(KxInetAddress(tc.written), stream));
      stream.Flush();
      EXPECT_EQ(bytes, tc.wire) << tc.written;
    } else {
      bytes = tc.wire;
    }
    KxInetAddress read("192.168.9.9", 8080);
    EXPECT_EQ(KxDALTRequest::RecieveIpAddress(stream, read).ToString(), tc.readBack);
    EXPECT_EQ(read.IsV4(), tc.v4) << tc.readBack;
    EXPECT_EQ(read.GetPort(), 0) << tc.readBack;
  }
}

}  // namespace

