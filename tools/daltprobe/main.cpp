// daltprobe: sends one integration-protocol message and prints the request
// and the reply through the trace decoders.
//
//   daltprobe [--udp] HOST:PORT TYPE [--version V] [--id N] FIELD...
//   daltprobe [--udp] HOST:PORT TYPE [--version V] [--id N] --hex BODY
// FIELD is u8:N u16:N u32:N u64:N i8:N i16:N i32:N i64:N text:STRING
// ipv4:A.B.C.D or addr16:32-HEX-DIGITS; numbers may be decimal or 0x hex.
// The exit status is 0 when a reply came, 1 when none came, 2 on bad usage.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DaltWire.h"
#include "KxDALTDataHeader.h"
#include "KxDALTDecode.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "daltprobe: " << why << "\n"
            << "usage: daltprobe [--udp] HOST:PORT TYPE [--version V] [--id N] (FIELD... | --hex BODY)\n"
            << "  FIELD: u8:N u16:N u32:N u64:N i8:N i16:N i32:N i64:N text:S ipv4:A.B.C.D addr16:HEX\n";
  return 2;
}

// Base 0 lets strtoll read decimal, 0x hex and leading-zero octal, so "010" is 8. The end check
// refuses trailing characters such as "12x"; value is overwritten even then.
bool Number(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 0);
  return end && *end == '\0';
}

// Appends one KIND:VALUE argument to the body. When it returns false nothing has been appended,
// since each kind checks its value first.
bool AddField(daltwire::Message& message, const std::string& field) {
  const size_t colon = field.find(':');
  if (colon == std::string::npos) return false;
  // Split at the first colon only, so text:a:b sends "a:b".
  const std::string kind = field.substr(0, colon), value = field.substr(colon + 1);
  if (kind == "text") {
    message.Text(value);
    return true;
  }
  if (kind == "ipv4") {
    // Ipv4 reports a malformed address by throwing; here that becomes the same false as any other
    // bad field.
    try {
      message.Ipv4(value);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  if (kind == "addr16") {
    std::string bytes;
    if (!daltwire::FromHex(value, bytes) || bytes.size() != 16) return false;
    message.Raw(bytes);
    return true;
  }
  long long n = 0;
  if (!Number(value, n)) return false;
  // Signed and unsigned kinds share a branch because the cast keeps the low bits: i8:-1 and u8:255
  // both append FF.
  if (kind == "u8" || kind == "i8") message.U8(static_cast<std::uint8_t>(n));
  else if (kind == "u16" || kind == "i16") message.U16(static_cast<std::uint16_t>(n));
  else if (kind == "u32" || kind == "i32") message.U32(static_cast<std::uint32_t>(n));
  else if (kind == "u64" || kind == "i64") message.U64(static_cast<std::uint64_t>(n));
  else return false;
  return true;
}

// Prefixes a message with a trace header, copied as its in-memory bytes, which is the form main
// hands to the decoder. messageSize counts the message without this header.
std::string Record(const std::string& message, int direction) {
  KxDALTDataHeader header;
  header.timeStamp = accu_time::Now();
  header.messageSize = static_cast<std::uint32_t>(message.size());
  header.direction = direction;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + message;
}

// One connected socket to host:port; -1 on failure (reported).
int Connect(const std::string& target, bool udp) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &list) != 0) return -1;
  int fd = ::socket(list->ai_family, list->ai_socktype, 0);
  // For UDP, connect sends nothing and only fixes the peer, which lets main use plain send and
  // recv for both transports. Only the first resolved address is tried.
  if (fd >= 0 && ::connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool udp = false;
  // The transport flag is recognised only as the first argument; once it is erased, the target and
  // type are at indexes 0 and 1.
  if (!args.empty() && (args[0] == "--udp" || args[0] == "--tcp")) {
    udp = args[0] == "--udp";
    args.erase(args.begin());
  }
  if (args.size() < 2) return Usage("a target and a type are needed");
  const std::string target = args[0];
  long long type = 0, version = 0x0200, id = 1;
  if (!Number(args[1], type) || type < 0 || type > 0xffff) return Usage("bad type " + args[1]);
  std::vector<std::string> fields;
  std::string hexBody;
  bool hex = false;
  for (size_t i = 2; i < args.size(); ++i) {
    // An option given last, without its value, falls through to the fields and is refused there
    // because it has no colon.
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--version" && hasValue) {
      if (!Number(args[++i], version)) return Usage("bad version");
    } else if (args[i] == "--id" && hasValue) {
      if (!Number(args[++i], id)) return Usage("bad id");
    } else if (args[i] == "--hex" && hasValue) {
      hex = true;
      hexBody = args[++i];
    } else {
      fields.push_back(args[i]);
    }
  }
  daltwire::Message message(static_cast<std::uint16_t>(type), static_cast<std::uint16_t>(version),
                            static_cast<std::uint32_t>(id));
  if (hex) {
    std::string body;
    // A hex body replaces the field list, so giving both is a usage error.
    if (!fields.empty() || !daltwire::FromHex(hexBody, body)) return Usage("bad hex body");
    message.Raw(body);
  }
  for (const std::string& field : fields) {
    if (!AddField(message, field)) return Usage("bad field " + field);
  }
  const std::string request = message.Bytes();
  const int fd = Connect(target, udp);
  if (fd < 0) {
    std::cerr << "daltprobe: cannot reach " << target << "\n";
    return 1;
  }
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would end the process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::cerr << "daltprobe: send failed\n";
    ::close(fd);
    return 1;
  }
  std::string reply;
  daltwire::Reply parsed;
  char buffer[65536];
  pollfd p{fd, POLLIN, 0};
  // TCP may deliver a reply in pieces, so the bytes gathered so far are parsed again before each
  // wait. The 3000 ms limit applies to each wait, not to the whole reply.
  while (!daltwire::ParseReply(reply, parsed) && ::poll(&p, 1, 3000) == 1) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    // One datagram is taken as the whole reply, so there is no further wait.
    if (udp) break;
  }
  ::close(fd);
  KxDALTDecode decoder;
  std::string records = Record(request, 0);
  // Parsed again because the loop can leave by break right after an append, before its own check
  // has seen those bytes.
  const bool answered = daltwire::ParseReply(reply, parsed);
  // Bytes received beyond the first reply's length are cut off, so the record holds exactly one
  // message.
  if (answered) records += Record(reply.substr(0, parsed.length), 1);
  decoder.decode(records.data(), records.size(), std::cout, KxDALTDecode::DISPLAY_RAW_DATA);
  if (!answered) {
    std::cout << (reply.empty() ? "no reply\n" : "incomplete reply: " + daltwire::Hex(reply) + "\n");
    return 1;
  }
  return 0;
}
