#ifndef KXDALTLOGSTEPS_H
#define KXDALTLOGSTEPS_H

#include <cstdint>
#include <string>

class KxBStream;
class KxDALTConnection;
class KxDALTHeader;
class KxLogRequest;
class KxSandBoxLogRequest;

// The steps the log message handlers share. Stream failures pass to the
// caller (the connection then closes, nothing is logged).
class KxDALTLogSteps {
 public:
  // A u16 byte count and the bytes into `text`; with `padded`, an odd count
  // is followed by one pad byte, read and dropped.
  static void ReadText(KxBStream& stream, std::string& text, bool padded);
  // The same with a signed count: 0x8000 and above, like 0, read no bytes.
  static void ReadSignedText(KxBStream& stream, std::string& text, bool padded);
  // The empty success reply (the 12-byte header), flushed.
  static void Reply(KxBStream& stream, KxDALTHeader& header);
  // By DNSLookup (on, or auto with the any-address as destination) the
  // destination becomes the first IPv4 address of the URL's host; any
  // failure leaves it as it is. Marks the DNS stages in `connection`.
  static void ResolveDestination(KxLogRequest& request, KxDALTConnection& connection);
  // The fields the classic log messages (132, 142, 143) share; IPv4
  // addresses as u32 numbers, the first octet most significant.
  struct ClassicFields {
    std::uint32_t time = 0, source = 0, dest = 0, sent = 0, received = 0, duration = 0;
    std::uint16_t disposition = 0, category = 0;
  };
  static void SetClassicFields(KxLogRequest& request, const ClassicFields& fields);
  // The partner's IPv4 address as the connection record holds it, port 0.
  static void SetPartnerAddress(KxLogRequest& request, const KxDALTConnection& connection);
  // The SrcSvrOverrideIP address when one is set; true when it was.
  static bool SetOverrideAddress(KxLogRequest& request);
  // Marks the logging stage and hands `request` to the log agent, which
  // keeps a copy (nothing when there is no log agent).
  static void Hand(const KxLogRequest& request, KxDALTConnection& connection);
  // The same into the agent's sandbox queue.
  static void Hand(const KxSandBoxLogRequest& request, KxDALTConnection& connection);
  // The live HTTP protocol id. Throws KxException without a policy agent.
  static short HttpProtocolId();
};

#endif
