#ifndef KXDALTREQUEST_H
#define KXDALTREQUEST_H

class KxBStream;
class KxInetAddress;

// The integration protocol's 16-byte address field: an IPv6 address in
// network byte order, moved as four big-endian u32 words. IPv4 addresses
// travel in their IPv6 form (0.0.0.0 as ::, 127.0.0.1 as ::1, a.b.c.d as
// ::ffff:a.b.c.d); no port is carried.
class KxDALTRequest {
 public:
  // How a partner may cache a protocol verdict.
  enum protocolCache {
    DALT_PROTO_UNKNOWN = 0,
    DALT_PROTO_ALWAYS_BLOCK_LOG = 1,
    DALT_PROTO_ALWAYS_BLOCK_NOLOG = 2,
    DALT_PROTO_NEVER_BLOCK_LOG = 3,
    DALT_PROTO_NEVER_BLOCK_NOLOG = 4
  };

  // Writes one address field: true when the address converted, false when
  // 16 zero bytes went out instead. Stream failures pass to the caller.
  static bool SendIpAddress(const KxInetAddress& ipAddress, KxBStream& stream);
  // Reads one address field into `ipAddress` (port 0) and returns it: a
  // mapped address reads back as IPv4, :: as IPv4 0.0.0.0, anything else
  // (::1 too) as IPv6. Stream failures pass to the caller.
  static KxInetAddress& RecieveIpAddress(KxBStream& stream, KxInetAddress& ipAddress);
};

#endif
