#ifndef KXSERVERPRINT_H
#define KXSERVERPRINT_H

#include <ostream>
#include <string>

#include "KxInspector.h"
#include "KxPrintSelf.h"

class KxInetAddress;
class KxThreadPool;

// The print-self pieces the TCP and UDP servers share.
class KxServerPrint {
 public:
  // The standard header and the empty line after it.
  static void WriteHead(std::ostream& stream, const char* name, int level) {
    KxPrintSelf::PrintHeader(stream, name, level);
    stream << "\r\n";
  }
  // "connections:" and a line feed, each registered connection as two spaces
  // and its PrintSelf(eDetails), then CRLF. The caller holds the registry.
  template <class Map>
  static void WriteConnections(std::ostream& stream, const Map& connections) {
    stream << "connections:\n";
    for (const auto& entry : connections) {
      stream << "  ";
      entry.second->PrintSelf(stream, KxPrintSelf::eDetails);
    }
    stream << "\r\n";
  }
  // Levels that print the address block (eGeneral to eDetails).
  static bool ShowsGeneral(int level) { return level >= KxPrintSelf::eGeneral && level <= KxPrintSelf::eDetails; }
  // "address: a.b.c.d:port state - <state>", an empty line, then the pool's
  // "total threads: " and "idle threads: " lines; every line ends in CRLF.
  static void WriteAddressBlock(std::ostream& stream, const KxInetAddress& address, const char* state,
                                const KxThreadPool& pool);
  // As above, for servers with a fixed set of threads.
  static void WriteAddressBlock(std::ostream& stream, const KxInetAddress& address, const char* state,
                                long totalThreads, long idleThreads);
  // Reports obj.PrintSelf(eDetails) to `inspector` under `key`.
  static void ReportDetails(KxPrintSelf& obj, kstr::diag::KxInspector& inspector, const std::string& key);
};

#endif
