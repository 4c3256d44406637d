#ifndef KXPORTHOSTLKUP_H
#define KXPORTHOSTLKUP_H

#include <cstdint>
#include <map>
#include <vector>

#include "KxBasicTypes.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxPrintSelf.h"
#include "KxSmartPointer.h"

class KxProtocolMgtDefn;

// Which protocol owns a destination port or host, for requests without a
// protocol id. Built once from the definitions' port and host lists (the
// first protocol to list a port or host keeps it), then only read: any
// number of threads may ask without a lock. Shared by count between the
// definitions and the rule sets built from them.
// Inspection "FilteringService.Policies.PortHostLkup".
class KxPortHostLkup : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<std::uint16_t, std::uint32_t> PortToProto_t;
  typedef std::map<KxInetAddress, std::uint32_t> HostToProto_t;

  explicit KxPortHostLkup(const KxProtocolMgtDefn& definitions);
  ~KxPortHostLkup() override;
  KxPortHostLkup(const KxPortHostLkup&) = delete;
  KxPortHostLkup& operator=(const KxPortHostLkup&) = delete;

  // The owning protocol's id, 0 when none owns it.
  KxInt16 GetProtocolFromPort(std::uint16_t port) const;
  // Exact match, the port included (KxInetAddress ordering).
  KxInt16 GetProtocolFromHost(const KxInetAddress& destination) const;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  std::string ProtocolNamesText() const;
  std::string PortMapText() const;

  std::vector<KxInt16> m_myProtocolNames;
  PortToProto_t m_myPortToProtocolMap;
  HostToProto_t m_myHostToProtocolMap;
};

typedef KxSmartPointer<KxPortHostLkup, DefaultReaper<KxPortHostLkup> > KxPortHostLkupRef_t;

#endif
