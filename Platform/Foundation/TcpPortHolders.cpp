#include "TcpPortHolders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace {

const char* const kTcpStates[] = {"",          "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
                                  "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",  "CLOSING",
                                  "NEW_SYN_RECV"};

// The kernel's pseudo-state for a socket only bound (not listening,
// connecting or connected), asked for in a dump since Linux 6.9; older
// kernels ignore the bit. It is answered with the state CLOSE.
constexpr unsigned kBoundInactive = 13;

// One socket as the kernel lists it.
struct Socket {
  int family = AF_INET;
  unsigned char local[16] = {};  // 4 bytes for IPv4
  std::uint16_t localPort = 0;
  unsigned char remote[16] = {};
  std::uint16_t remotePort = 0;
  unsigned state = 0;
  unsigned long inode = 0;
  bool v6Only = false;  // an IPv6 socket that takes no IPv4 address
};

// The addresses an endpoint takes, by the kernel's rule for bind
// conflicts: an IPv4 side and an IPv6 side, each a wildcard or one address.
struct Sides {
  bool v4 = false;
  std::uint32_t a4 = 0;  // as in memory; 0 is the wildcard
  bool v6 = false;
  unsigned char a6[16] = {};  // all zero is the wildcard
};

bool AllZero(const unsigned char* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

Sides SidesOf(int family, const unsigned char* address, bool v6Only) {
  Sides sides;
  if (family == AF_INET) {
    sides.v4 = true;
    std::memcpy(&sides.a4, address, 4);
    return sides;
  }
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address, kMapped, 12) == 0) {  // ::ffff:a.b.c.d is that IPv4 address
    sides.v4 = true;
    std::memcpy(&sides.a4, address + 12, 4);
    return sides;
  }
  sides.v6 = true;
  std::memcpy(sides.a6, address, 16);
  if (AllZero(address, 16) && !v6Only) sides.v4 = true;  // [::] takes every IPv4 address too
  return sides;
}

bool Conflict(const Sides& a, const Sides& b) {
  if (a.v4 && b.v4 && (a.a4 == b.a4 || a.a4 == 0 || b.a4 == 0)) return true;
  return a.v6 && b.v6 &&
         (std::memcmp(a.a6, b.a6, 16) == 0 || AllZero(a.a6, 16) || AllZero(b.a6, 16));
}

std::string Printed(int family, const unsigned char* address, std::uint16_t port) {
  char text[INET6_ADDRSTRLEN] = "?";
  ::inet_ntop(family, address, text, sizeof text);
  return (family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + std::to_string(port);
}

// The TCP sockets of `family` as the kernel's socket diagnostics list them,
// those only bound included. False when they cannot be asked.
bool Dump(int family, std::vector<Socket>& out) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask = {};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<unsigned char>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;  // every state, kBoundInactive among them
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask) {
    ::close(fd);
    return false;
  }
  std::vector<Socket> found;
  alignas(nlmsghdr) char buffer[32768];
  bool done = false, failed = false;
  while (!done && !failed) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    int left = static_cast<int>(n);
    for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        failed = true;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      Socket s;
      s.family = m->idiag_family;
      const std::size_t size = s.family == AF_INET6 ? 16 : 4;
      std::memcpy(s.local, m->id.idiag_src, size);
      std::memcpy(s.remote, m->id.idiag_dst, size);
      s.localPort = ntohs(m->id.idiag_sport);
      s.remotePort = ntohs(m->id.idiag_dport);
      s.state = m->idiag_state;
      s.inode = m->idiag_inode;
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (const rtattr* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attributes);
           a = RTA_NEXT(a, attributes)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          s.v6Only = *static_cast<const unsigned char*>(RTA_DATA(a)) != 0;
        }
      }
      found.push_back(s);
    }
  }
  ::close(fd);
  if (failed) return false;
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

// "0100007F:6983" (IPv4) or 32 hex digits and a port (IPv6), each 32-bit
// word in this host's byte order, as /proc/net/tcp{,6} write them.
bool ParseEndpoint(const std::string& text, bool v6, unsigned char* bytes, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  const std::size_t digits = v6 ? 32 : 8;
  if (colon != digits || text.size() <= colon + 1) return false;
  for (std::size_t word = 0; word < digits / 8; ++word) {
    char* end = nullptr;
    const std::string hex = text.substr(word * 8, 8);
    const std::uint32_t value = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), &end, 16));
    if (end != hex.c_str() + hex.size()) return false;
    std::memcpy(bytes + word * 4, &value, 4);
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(text.c_str() + colon + 1, &end, 16);
  if (*end != '\0' || number > 65535) return false;
  port = static_cast<std::uint16_t>(number);
  return true;
}

// The same from /proc/net/tcp{,6}, for a host whose socket diagnostics
// cannot be asked: no socket only bound, and no word of IPv6-only sockets
// (each counted as taking IPv4 addresses too, so that none is missed).
void ReadProcTables(std::vector<Socket>& out) {
  for (const bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      Socket s;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            s.inode)) {
        continue;
      }
      s.family = v6 ? AF_INET6 : AF_INET;
      if (!ParseEndpoint(local, v6, s.local, s.localPort) || !ParseEndpoint(remote, v6, s.remote, s.remotePort)) {
        continue;
      }
      s.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
      out.push_back(s);
    }
  }
}

// `text` with the bytes a terminal or a log would act on, or show as other
// text, written \xHH: control bytes, escape sequences, DEL, bytes of 0x80
// and above (a name cut inside a UTF-8 character), and the backslash.
std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The process owning each socket inode of `wanted`, found among the
// descriptors of every process this one may look at.
std::map<unsigned long, pid_t> Owners(const std::map<unsigned long, bool>& wanted) {
  std::map<unsigned long, pid_t> owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owners;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (const dirent* fd = ::readdir(dir)) {
      char target[64];
      const ssize_t n = ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 8) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && wanted.count(inode) != 0) {
        owners.emplace(inode, static_cast<pid_t>(pid));
      }
    }
    ::closedir(dir);
    if (owners.size() == wanted.size()) break;
  }
  ::closedir(proc);
  return owners;
}

std::string ProgramOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  // The whole file: the name may hold a line end of its own before the
  // kernel's.
  std::string name((std::istreambuf_iterator<char>(comm)), std::istreambuf_iterator<char>());
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return Printable(name);
}

}  // namespace

std::vector<TcpPortHolders::Holder> TcpPortHolders::Find(const std::string& address, std::uint16_t port,
                                                         bool v6Only) {
  std::string text = address;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  unsigned char bytes[16] = {};
  bool any = false;  // no numeric address: every socket on the port
  Sides asked;
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    asked = SidesOf(AF_INET, bytes, false);
  } else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    asked = SidesOf(AF_INET6, bytes, v6Only);
  } else {
    any = true;
  }

  std::vector<Socket> sockets;
  if (!Dump(AF_INET, sockets) || !Dump(AF_INET6, sockets)) {
    sockets.clear();
    ReadProcTables(sockets);
  }
  std::vector<Holder> found;
  std::vector<unsigned long> inodes;
  for (const Socket& s : sockets) {
    if (s.localPort != port) continue;
    if (!any && !Conflict(asked, SidesOf(s.family, s.local, s.v6Only))) continue;
    Holder holder;
    holder.local = Printed(s.family, s.local, s.localPort);
    if (s.remotePort != 0) holder.remote = Printed(s.family, s.remote, s.remotePort);
    holder.state = s.state < sizeof kTcpStates / sizeof *kTcpStates ? kTcpStates[s.state]
                                                                    : "state " + std::to_string(s.state);
    found.push_back(holder);
    inodes.push_back(s.inode);
  }
  std::map<unsigned long, bool> wanted;
  for (const unsigned long inode : inodes) {
    if (inode != 0) wanted[inode] = true;
  }
  if (!wanted.empty()) {
    const std::map<unsigned long, pid_t> owners = Owners(wanted);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto owner = owners.find(inodes[i]);
      if (owner == owners.end()) continue;
      found[i].pid = owner->second;
      found[i].program = ProgramOf(owner->second);
    }
  }
  std::stable_partition(found.begin(), found.end(), [](const Holder& h) { return h.state == "LISTEN"; });
  return found;
}

std::string TcpPortHolders::Describe(const std::vector<Holder>& holders, std::size_t most) {
  if (holders.empty()) return "nothing that this process can see";
  std::string text;
  for (std::size_t i = 0; i < holders.size() && i < most; ++i) {
    const Holder& h = holders[i];
    if (!text.empty()) text += "; ";
    if (h.state == "LISTEN") {
      text += "a listener on " + h.local;
    } else if (h.remote.empty()) {
      text += "a socket bound to " + h.local + " (" + h.state + ")";
    } else {
      text += "a connection " + h.local + " -> " + h.remote + " in " + h.state;
    }
    if (h.pid != 0) {
      text += " (pid " + std::to_string(h.pid) + (h.program.empty() ? "" : ", " + h.program) + ")";
    } else if (h.state == "TIME_WAIT") {
      text += " (no process: the kernel keeps it for about a minute)";
    } else {
      text += " (its process not seen)";
    }
  }
  if (holders.size() > most) text += "; and " + std::to_string(holders.size() - most) + " more";
  return text;
}

bool TcpPortHolders::OutgoingConnection(const std::vector<Holder>& holders) {
  return std::none_of(holders.begin(), holders.end(), [](const Holder& h) { return h.state == "LISTEN"; }) &&
         std::any_of(holders.begin(), holders.end(), [](const Holder& h) { return !h.remote.empty(); });
}
