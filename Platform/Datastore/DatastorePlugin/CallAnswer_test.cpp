/*
 * Checks the reading of a broker's answer without a socket. Compress and Chunked build the wire
 * bytes, ReadFrom feeds them to ReadHttpAnswer in small pieces, and the tests look at the body,
 * the keep-alive flag and what stays buffered. Envelope tests call ParseCallEnvelope directly on
 * text. Malformed input must throw CommException at the transport level and give false at the
 * envelope level.
 */
#include "CallAnswer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "CommException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {
namespace remote {
namespace {

// The output is sized from deflateBound with 32 bytes to spare, so a single deflate call with
// Z_FINISH can write the whole stream; the resize then cuts it to the bytes produced. windowBits
// chooses gzip, zlib or raw as in the code under test.
std::string Compress(const std::string& text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Sizes are in hex: 25 bytes in pieces of 10 give chunks "a", "a" and "5", then the closing "0"
// chunk with no trailers.
std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Reads one answer from `wire`, at most `step` bytes a read; `rest` gets
// everything after the answer.
HttpAnswer ReadFrom(const std::string& wire, std::string& rest, std::size_t step = 7) {
  std::size_t at = 0;
  rest.clear();
  HttpAnswer answer = ReadHttpAnswer(
      [&](char* p, std::size_t n) {
        // Once `wire` is used up the minimum is 0, which the reader takes as the peer's close. The
        // default step of 7 makes lines, CRLFs and chunks fall across reads.
        const std::size_t k = std::min({n, step, wire.size() - at});
        wire.copy(p, k, at);
        at += k;
        return k;
      },
      rest);
  rest += wire.substr(at);  // what was read ahead and what was never read
  return answer;
}

// Its data 0000002A is the four-byte payload 0, 0, 0, 42 expected below.
const std::string kBody =
    "<SOAP-ENV:Envelope><SOAP-ENV:Body><ns:CallResponse><ns:Result><ns:data>0000002A</ns:data></ns:Result>"
    "</ns:CallResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";

TEST(CallAnswerTest, EveryFramingAndCodingGivesTheSameBody) {
  struct Case {
    const char* name;
    std::string wire;
  };
  const std::string gz = Compress(kBody, 15 + 16), zl = Compress(kBody, 15), raw = Compress(kBody, -15);
  // The chunked gzip case also varies the letter case of a header name and of its value, and its
  // pieces of 5 split the compressed stream. The two deflate cases cover both forms Decode tries.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(kBody, 10)},
      {"chunked gzip", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\nContent-Encoding: gzip\r\n\r\n" +
                           Chunked(gz, 5)},
      {"deflate zlib", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
                           std::to_string(zl.size()) + "\r\n\r\n" + zl},
      {"deflate raw", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
                          std::to_string(raw.size()) + "\r\n\r\n" + raw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rest;
    // A second answer on the same connection stays buffered.
    HttpAnswer a = ReadFrom(c.wire + "HTTP/1.1", rest);
    EXPECT_EQ(200, a.status);
    // HTTP/1.1 without a Connection header keeps the connection.
    EXPECT_TRUE(a.keepAlive);
    EXPECT_EQ(kBody, a.body);
    // Exactly the eight added bytes are left, so neither the framing nor the read-ahead took too
    // much.
    EXPECT_EQ("HTTP/1.1", rest);
    CallResult r;
    ASSERT_TRUE(ParseCallEnvelope(a.body, r));
    EXPECT_FALSE(r.fault);
    EXPECT_EQ((std::vector<unsigned char>{0, 0, 0, 42}), r.payload);
  }
}

TEST(CallAnswerTest, CloseDelimitedAndConnectionClose) {
  std::string rest;
  // With neither a length nor chunks the body runs to the close, and HTTP/1.0 alone already rules
  // out reuse.
  HttpAnswer a = ReadFrom("HTTP/1.0 500 Internal Server Error\r\n\r\nboom", rest);
  EXPECT_EQ(500, a.status);
  EXPECT_FALSE(a.keepAlive);
  EXPECT_EQ("boom", a.body);
  // Here the length ends the body, yet the header still forbids another request.
  a = ReadFrom("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", rest);
  EXPECT_FALSE(a.keepAlive);
}

TEST(CallAnswerTest, MalformedOrCutAnswersAreCommFailures) {
  const std::string gz = Compress(kBody, 15 + 16);
  // In order: nothing at all, a first line that is not HTTP, 5 of 10 body bytes, a sign in a
  // length, a length with few enough digits but over kMaxAnswerBytes, a chunk size that is not
  // hex, a chunk cut short, a gzip stream cut at 20 bytes, an unknown coding and a header without
  // a colon.
  for (const std::string& wire : {
           std::string(""),
           std::string("SSH-2.0\r\n\r\n"),
           std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"),
           std::string("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"),
           std::string("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"),
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc"),
           "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" + gz.substr(0, 20),
           std::string("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 1\r\n\r\nx"),
           std::string("HTTP/1.1 200 OK\r\nNoColon\r\n\r\n"),
       }) {
    SCOPED_TRACE(wire);
    std::string rest;
    EXPECT_THROW(ReadFrom(wire, rest), CommException);
  }
}

TEST(CallAnswerTest, EnvelopeFaultPayloadOrNeither) {
  CallResult r;
  // The faultstring holds the same word as the element but is followed by '<', so the search must
  // pass over it.
  ASSERT_TRUE(ParseCallEnvelope(
      "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>ServerException</faultstring><detail>"
      "<ns:ServerException><ns:Result><ns:data>00000005</ns:data></ns:Result></ns:ServerException></detail>"
      "</SOAP-ENV:Fault>",
      r));
  EXPECT_TRUE(r.fault);
  EXPECT_EQ(5u, r.faultType);
  // The same `r` is used again: the earlier fault flag must be reset, and a self-closing data
  // element is a valid empty payload.
  ASSERT_TRUE(ParseCallEnvelope("<a:CallResponse><a:Result><a:data/></a:Result></a:CallResponse>", r));
  EXPECT_FALSE(r.fault);
  EXPECT_TRUE(r.payload.empty());
  ASSERT_TRUE(ParseCallEnvelope("<Result><data>ab01</data></Result>", r));
  EXPECT_EQ((std::vector<unsigned char>{0xAB, 0x01}), r.payload);
  // The refused ones include a longer name that merely begins with "data", an odd digit count,
  // non-hex digits, a fault type of two bytes instead of four, and text with no tag after it.
  for (const char* bad : {"", "<x>", "<ns:database>00</ns:database>", "<ns:data>0</ns:data>", "<ns:data>zz</ns:data>",
                          "<ns:ServerException><ns:data>0005</ns:data>", "<ns:data>00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCallEnvelope(bad, r));
  }
}

// The reason that may follow a fault's type: its text as the client shows
// it; a fault without one, or one from before reasons were sent, has none.
TEST(CallAnswerTest, AFaultsReasonIsReadAsText) {
  const std::string head =
      "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>ServerException</faultstring><detail>"
      "<ns:ServerException><ns:Result><ns:data>00000003</ns:data></ns:Result></ns:ServerException>";
  const std::string tail = "</detail></SOAP-ENV:Fault>";
  struct Case {
    std::string after;  // what follows the fault element in the detail
    std::string reason;
  };
  // An unknown entity stays as written. The last cases put characters of two, three and four bytes
  // at the bound: with kMaxReasonBytes - 2 letters before it, a two-byte character just fits,
  // while a three-byte one would lose its last byte and goes whole.
  const Case cases[] = {
      {"", ""},
      {"<ns:reason>no space left in the policy store's folder /var/a&amp;b &lt;x&gt;/</ns:reason>",
       "no space left in the policy store's folder /var/a&b <x>/"},
      {"<ns:reason>two\nlines\x01 &quot;q&quot; &apos;a&apos; &unknown;</ns:reason>", "two lines  \"q\" 'a' &unknown;"},
      // DEL and the C1 controls are blanked too; U+00A0 and U+0100 are no controls.
      {"<ns:reason>a\x7F" "b\xC2\x80" "c\xC2\x85\xC2\x9F" "d\xC2\xA0\xC4\x80</ns:reason>",
       "a b c  d\xC2\xA0\xC4\x80"},
      {"<ns:reason/>", ""},
      {"<ns:reason>" + std::string(5000, 'r') + "</ns:reason>", std::string(kMaxReasonBytes, 'r')},
      // Cut at the bound, a character goes whole or not at all.
      {"<ns:reason>" + std::string(kMaxReasonBytes - 1, 'r') + "\xC3\xA9 more</ns:reason>",
       std::string(kMaxReasonBytes - 1, 'r')},
      {"<ns:reason>" + std::string(kMaxReasonBytes - 2, 'r') + "\xC3\xA9 more</ns:reason>",
       std::string(kMaxReasonBytes - 2, 'r') + "\xC3\xA9"},
      {"<ns:reason>" + std::string(kMaxReasonBytes - 2, 'r') + "\xE2\x82\xAC more</ns:reason>",
       std::string(kMaxReasonBytes - 2, 'r')},
      {"<ns:reason>" + std::string(kMaxReasonBytes - 1, 'r') + "\xF0\x9F\x98\x80 more</ns:reason>",
       std::string(kMaxReasonBytes - 1, 'r')},
      {"<ns:reason>" + std::string(kMaxReasonBytes - 3, 'r') + "\xF0\x9F\x98\x80 more</ns:reason>",
       std::string(kMaxReasonBytes - 3, 'r')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.substr(0, 80));
    CallResult r;
    // Proves that a fault without a reason clears the old text instead of keeping it.
    r.faultReason = "left from before";
    ASSERT_TRUE(ParseCallEnvelope(head + c.after + tail, r));
    EXPECT_TRUE(r.fault);
    EXPECT_EQ(3u, r.faultType);
    EXPECT_EQ(c.reason, r.faultReason);
  }
}

}  // namespace
}  // namespace remote
}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
