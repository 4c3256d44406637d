#include "TcpPortHolders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

const char* const kTcpStates[] = {"",          "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
                                  "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",  "CLOSING",
                                  "NEW_SYN_RECV"};

// "0100007F:6983" (IPv4) or 32 hex digits and a port (IPv6), each 32-bit
// word in this host's byte order, as /proc/net/tcp{,6} write them.
bool ParseEndpoint(const std::string& text, bool v6, std::string& address, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  const std::size_t digits = v6 ? 32 : 8;
  if (colon != digits || text.size() <= colon + 1) return false;
  unsigned char bytes[16] = {};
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
  char printed[INET6_ADDRSTRLEN] = "";
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, printed, sizeof printed) == nullptr) return false;
  address = v6 ? "[" + std::string(printed) + "]" : std::string(printed);
  return true;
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
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::vector<TcpPortHolders::Holder> TcpPortHolders::Find(std::uint16_t port) {
  std::vector<Holder> found;
  std::vector<unsigned long> inodes;
  for (const bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      Holder holder;
      std::uint16_t localPort = 0, remotePort = 0;
      std::string remoteAddress;
      if (!ParseEndpoint(local, v6, holder.local, localPort) || localPort != port ||
          !ParseEndpoint(remote, v6, remoteAddress, remotePort)) {
        continue;
      }
      holder.local += ":" + std::to_string(localPort);
      if (remotePort != 0) holder.remote = remoteAddress + ":" + std::to_string(remotePort);
      const unsigned long number = std::strtoul(state.c_str(), nullptr, 16);
      holder.state = number < sizeof kTcpStates / sizeof *kTcpStates ? kTcpStates[number] : "state " + state;
      found.push_back(holder);
      inodes.push_back(inode);
    }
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
