/*
 * Formats the status text the servers have in common and hands an object's detailed print to an
 * inspector. The pool form of the address block only fetches the two thread counts and passes them
 * to the form that does the writing, so both give the same layout.
 */
#include "KxServerPrint.h"

#include <ostream>
#include <sstream>

#include "KxInetAddress.h"
#include "KxThreadPool.h"

void KxServerPrint::WriteAddressBlock(std::ostream& stream, const KxInetAddress& address, const char* state,
                                      const KxThreadPool& pool) {
  WriteAddressBlock(stream, address, state, pool.GetTotal(), pool.GetIdle());
}

void KxServerPrint::WriteAddressBlock(std::ostream& stream, const KxInetAddress& address, const char* state,
                                      long totalThreads, long idleThreads) {
  stream << "address: ";
  if (address.IsV4()) {
    // The first octet sits in the top byte: 0x7f000001 prints as 127.0.0.1.
    const uint32_t ip = address.GetIpAddress(false);
    stream << (ip >> 24) << '.' << ((ip >> 16) & 0xff) << '.' << ((ip >> 8) & 0xff) << '.' << (ip & 0xff) << ':'
           << address.GetPort();
  } else {
    stream << address.ToString();  // "[v6]:port"
  }
  stream << " state - " << state << "\r\n\r\n"
         << "total threads: " << totalThreads << "\r\n"
         << "idle threads: " << idleThreads << "\r\n";
}

void KxServerPrint::ReportDetails(KxPrintSelf& obj, kstr::diag::KxInspector& inspector, const std::string& key) {
  // PrintSelf writes to a stream while the inspector takes a string, so the text is collected
  // first.
  std::ostringstream text;
  obj.PrintSelf(text, KxPrintSelf::eDetails);
  inspector.reportMultiLineValue(key, text.str());
}
