/*
 * Checks the wire format of KxMessage by comparing whole buffers with bytes written out by hand,
 * then reading the same items back through the stream operators. Tests of single items skip the
 * header with Body(). Malformed input must raise KxCommException, and the replaced global operator
 * new shows whether a large allocation came before the refusal. Further tests cover replies, inet
 * addresses, the order of object addresses and records nested in a data item.
 */
#include "KxMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "KxCommException.h"
#include "KxInetAddress.h"
#include "KxRawData.h"
#include "KxResponse.h"
#include "KxTypedData.h"

// Counts large allocations, to show that an oversized count is refused
// before anything is allocated for it.
static std::atomic<size_t> g_largeAllocations{0};

// Replaces the allocator for the whole test program, so allocations by the code under test count
// too, from 1 MiB (1u << 20) up. malloc(0) may return null, hence the request for one byte.
void* operator new(size_t size) {
  if (size >= (1u << 20)) ++g_largeAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must use free, because the operator new above takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::vector<uint8_t> Body(const KxMessage& m) {
  return std::vector<uint8_t>(m.Buffer().begin() + KxMessage::PARAMETER_OFFSET, m.Buffer().end());
}

TEST(KxMessageTest, HeaderWordsSitAtTheirOffsets) {
  KxObjectAddress to(0x0A000001, 4000, 7), from(0x7F000001, 40001, 0x01020304);
  KxMessage m(to, from, 0xA1B2C3D4, 0, KxMessage::CALLBACK_REREGISTER);
  m << uint32_t(0x11223344);
  const auto& b = m.Buffer();
  ASSERT_EQ(b.size(), 44u);
  // Ten big-endian words precede the body: magic, length, id, type, then address, port and object
  // id of the receiver and of the sender. A port fills a whole word here, so 4000 is 00 00 0F A0.
  std::vector<uint8_t> expect = {0x19, 0x04, 0x02, 0x70, 0, 0, 0, 44,   0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 7,
                                 10,   0,    0,    1,    0, 0, 0x0F, 0xA0, 0,    0,    0,    7,    127, 0, 0, 1,
                                 0,    0,    0x9C, 0x41, 1, 2, 3, 4,    0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(b, expect);
  EXPECT_EQ(m.GetTo(), to);
  EXPECT_EQ(m.GetFrom(), from);
  EXPECT_EQ(m.GetType(), KxMessage::CALLBACK_REREGISTER);
  EXPECT_EQ(m.GetId(), 0xA1B2C3D4u);
  EXPECT_EQ(m.GetLength(), 44u);
}

TEST(KxMessageTest, ItemsHaveExactBytesAndReadBack) {
  KxMessage m(KxMessage::METHOD, 0);
  KxRawData raw("\x01\x02\x03", 3);
  m << uint8_t(0xAB) << uint16_t(0x1234) << int16_t(-2) << uint32_t(0xDEADBEEF) << int32_t(-1) << true << false
    << "Hi" << KxString("abc") << KxWString(L"\u00e9\U0001F600") << raw;
  // Strings and raw data start with a four-byte count. For the wide string it counts characters,
  // not bytes: 2, then four bytes each, with U+1F600 as 00 01 F6 00.
  std::vector<uint8_t> expect = {0xAB, 0x12, 0x34, 0xFF, 0xFE, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 1,    0,    0,    0,    0,    2,    'H',  'i',  0,    0,    0,
                                 3,    'a',  'b',  'c',  0,    0,    0,    2,    0,    0,    0,    0xE9,
                                 0,    1,    0xF6, 0,    0,    0,    0,    3,    1,    2,    3};
  EXPECT_EQ(Body(m), expect);
  EXPECT_EQ(m.GetLength(), 40 + expect.size());

  // GetSize must predict what the operators write: 1+2+2+4+4+2+6+7+12+7 = 47. L"xy" has two
  // characters like the wide string written above, so both take 4 + 2*4 = 12 bytes.
  uint32_t sizes = KxMessage::GetSize(uint8_t(0)) + KxMessage::GetSize(uint16_t(0)) + KxMessage::GetSize(int16_t(0)) +
                   KxMessage::GetSize(uint32_t(0)) + KxMessage::GetSize(int32_t(0)) + 2 * KxMessage::GetSize(true) +
                   KxMessage::GetSize("Hi") + KxMessage::GetSize(KxString("abc")) +
                   KxMessage::GetSize(KxWString(L"xy")) + KxMessage::GetSize(raw);
  EXPECT_EQ(sizes, expect.size());

  KxMessage copy = KxMessage::FromWire(m.Buffer().data(), m.Buffer().size());
  uint8_t u8;
  uint16_t u16;
  int16_t i16;
  uint32_t u32;
  int32_t i32;
  bool t, f;
  KxString name, s;
  KxWString w;
  KxRawData back;
  // The bytes carry no type tags, so items must be read in the order and with the types they were
  // written.
  copy >> u8 >> u16 >> i16 >> u32 >> i32 >> t >> f >> name >> s >> w >> back;
  EXPECT_EQ(u8, 0xAB);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_EQ(i32, -1);
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_EQ(name, "Hi");  // a C string reads back as an equal KxString
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(w, KxWString(L"\u00e9\U0001F600"));
  EXPECT_EQ(back.GetBytes(), raw.GetBytes());
  EXPECT_EQ(copy.BytesLeft(), 0u);

  // Reset moves reading back to the first item, so the same message can be read again.
  copy.Reset();
  copy >> u8;
  EXPECT_EQ(u8, 0xAB);
}

TEST(KxMessageTest, ReadsPastTheEndOrOversizedCountsAreRefusedBeforeAllocation) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  };
  // 0x40000000 wide characters of four bytes come to 2^32 bytes, which wraps to zero in 32-bit
  // arithmetic, so a check on that product would miss it. The data length claims 0x10000000 bytes
  // where two follow.
  const Case cases[] = {
      {"wide count far beyond the bytes", {0x40, 0, 0, 0, 0, 0, 0, 'a'}},
      {"narrow count beyond the bytes", {0x7F, 0xFF, 0xFF, 0xFF, 'a'}},
      {"data length beyond the bytes", {0x10, 0, 0, 0, 1, 2}},
      {"truncated u32", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KxMessage m(KxMessage::METHOD, 0);
    // WriteBytes adds no count of its own, so the body starts with the forged one.
    m.WriteBytes(c.body.data(), c.body.size());
    KxWString w;
    KxString s;
    KxRawData raw;
    size_t before = g_largeAllocations;
    try {
      // The body's size picks the type to read, so a new case needs a size that leads to the right
      // branch.
      if (c.body.size() == 8) m >> w;
      else if (c.body.size() == 5) m >> s;
      else if (c.body.size() == 6) m >> raw;
      else {
        uint32_t u;
        m >> u;
      }
      ADD_FAILURE() << "read succeeded";
    } catch (const KxCommException& e) {
      EXPECT_EQ(e.GetCode(), ERR_COMMF_INVALID_MESSAGE);
    }
    EXPECT_EQ(g_largeAllocations, before);
  }
  KxMessage m(KxMessage::CALLBACK_REREGISTER, 0);
  m << uint32_t(1000000) << KxWString(L"k");
  // A million elements of four bytes would need 4,000,000 bytes, but only the 8 bytes of L"k"
  // follow the count.
  EXPECT_THROW(m.ReadCount(4), KxCommException);
}

TEST(KxMessageTest, WireFormIsChecked) {
  KxMessage m(KxMessage::STATUS, 0);
  std::vector<uint8_t> bytes = m.Buffer();
  EXPECT_NO_THROW(KxMessage::FromWire(bytes.data(), bytes.size()));
  // One byte short of the 40-byte header.
  EXPECT_THROW(KxMessage::FromWire(bytes.data(), 39), KxCommException);
  // The buffer is now 41 bytes while its length word still says 40.
  bytes.push_back(0);
  EXPECT_THROW(KxMessage::FromWire(bytes.data(), bytes.size()), KxCommException);  // length word
  // Restores the valid size, so that the first byte is the only thing wrong in the next check.
  bytes.pop_back();
  bytes[0] = 0;
  EXPECT_THROW(KxMessage::FromWire(bytes.data(), bytes.size()), KxCommException);  // magic
}

TEST(KxMessageTest, ResponseAnswersTheSenderWithTheRequestIdAndCodeFirst) {
  KxObjectAddress client(0x7F000001, 40002, 9), service(0x7F000001, 40001, 3);
  KxMessage request(service, client, 17, 0, KxMessage::GET_VERSION);
  KxResponse r(request, 5, 4);
  // The constructor has already put code 5 into the body, so this value lands behind it and is
  // read second.
  r << int32_t(6);
  EXPECT_EQ(r.GetType(), KxMessage::METHOD_RETURN);
  EXPECT_EQ(r.GetId(), 17u);
  EXPECT_EQ(r.GetTo(), client);
  EXPECT_EQ(r.GetFrom(), service);
  uint32_t code;
  int32_t v;
  r >> code >> v;
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(v, 6);
}

TEST(KxMessageTest, InetAddressItemIsFamilyPortAndSixteenBytes) {
  KxMessage m(KxMessage::METHOD, 0);
  KxInetAddress v4("10.1.2.3", 8080), v6("fe80::1", 443);
  m << v4 << v6;
  // Here the port takes two bytes: 8080 is 1F 90 and 443 is 01 BB. An IPv4 address fills the first
  // four of the sixteen bytes and zeros fill the rest, so both families take 2+2+16 = 20 bytes.
  std::vector<uint8_t> expect = {0, AF_INET, 0x1F, 0x90, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, AF_INET6, 0x01, 0xBB, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Body(m), expect);
  EXPECT_EQ(KxMessage::GetSize(v4), 20u);
  KxInetAddress a, b;
  m >> a >> b;
  EXPECT_EQ(a, v4);
  EXPECT_EQ(a.GetPort(), 8080);
  EXPECT_EQ(b, v6);
  EXPECT_EQ(b.GetPort(), 443);

  KxMessage bad(KxMessage::METHOD, 0);
  // The item has its full 20 bytes, so the refusal comes from the unknown family 99 and not from
  // running out of data.
  bad << uint16_t(99) << uint16_t(0) << uint32_t(0) << uint32_t(0) << uint32_t(0) << uint32_t(0);
  EXPECT_THROW(bad >> a, KxCommException);
}

TEST(KxObjectAddressTest, OrderedByAddressThenId) {
  KxObjectAddress a(0x0A000001, 10, 5), b(0x0A000001, 10, 6), c(0x0A000002, 1, 0);
  EXPECT_LT(a, b);
  // c has the smaller port and id, which shows that the IP address outranks both.
  EXPECT_LT(b, c);
  EXPECT_FALSE(b < a);
  EXPECT_EQ(a, KxObjectAddress(0x0A000001, 10, 5));
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.SameEndpoint(b));
  EXPECT_EQ(a.ToString(), "10.0.0.1:10/5");
}

struct Rec {
  uint32_t a = 0;
  KxWString b;
};
// KxTypedData goes through these two operators, so both must handle the fields in the same order.
KxCommStream& operator<<(KxCommStream& s, const Rec& r) { return s << r.a << r.b; }
KxCommStream& operator>>(KxCommStream& s, Rec& r) { return s >> r.a >> r.b; }

TEST(KxMessageTest, TypedDataCarriesARecordInsideADataItem) {
  KxTypedData d;
  d.Encode(Rec{42, L"x"});
  KxMessage m(KxMessage::CALLBACK_INVOKED, 0);
  m << KxWString(L"key") << d << uint8_t(9);
  KxWString key;
  KxTypedData in;
  uint8_t after;
  m >> key >> in >> after;
  Rec r;
  // The message has already been read past the item, so Decode works from the bytes that in took
  // out.
  in.Decode(r);
  EXPECT_EQ(r.a, 42u);
  EXPECT_EQ(r.b, L"x");
  EXPECT_EQ(after, 9);  // the data item did not read past its length
}

}  // namespace
