#ifndef KXPROTOCOLMGTDEFN_H
#define KXPROTOCOLMGTDEFN_H

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "IView.h"
#include "KxBasicTypes.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxPortHostLkup.h"
#include "KxPrintSelf.h"
#include "KxWString.h"

// The broker's catalogue of protocols: groups ("protocol categories") with
// their names, protocols with their names and groups, and the ids of FTP,
// Gopher, HTTP and HTTPS. Filled once by Load on a private object, then
// copied into the long-lived one under the policy set's write lock; readers
// hold its read lock. Failed lookups are counted (relaxed atomics).
// Inspection "FilteringService.Policies.ProtocolMgtDefn".
class KxProtocolMgtDefn : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<KxInt16, std::vector<KxInt16> > ProtoMgtDefn_t;
  typedef std::map<KxInt16, KxWString> ProtoID2Name_t;

  KxProtocolMgtDefn();
  ~KxProtocolMgtDefn() override;
  // Memberwise; the port and host lookup is shared, the counters come
  // along, the registration stays.
  KxProtocolMgtDefn& operator=(const KxProtocolMgtDefn& other);
  KxProtocolMgtDefn(const KxProtocolMgtDefn&) = delete;

  // Fills the tables from `view`; broker exceptions pass to the caller.
  void Load(const kstr::refcnt_ptr<const kstr::PolicyBroker::IView>& view);

  // Ports and hosts are not part of the definitions: always empty.
  void GetPortsInProto(std::vector<unsigned short>& ports, short protocolId) const;
  void GetHostsInProto(std::vector<KxInetAddress>& hosts, short protocolId) const;
  void GetProtocolsAll(std::vector<short>& protocols) const;
  void GetProtocolsInCat(std::vector<short>& protocols, short protocolCatID) const;
  KxWString GetProtocolName(KxInt16 protocolId) const;
  void GetProtocolCategoriesAll(std::vector<short>& protocolCat) const;
  KxInt16 GetCategoryForProtocol(KxInt16 protocolId) const;
  KxWString GetProtocolCategoryName(KxInt16 protocolCatId) const;

  // The port and host lookup made with these definitions (when they were
  // still empty), shared with every rule set built from them.
  const KxPortHostLkupRef_t& GetHostPortLkup() const { return m_pMyPortHostLookup; }

  KxInt16 GetFTPProtocolId() const { return m_ftpProtocolId; }
  KxInt16 GetGopherProtocolId() const { return m_gopherProtocolId; }
  KxInt16 GetHTTPProtocolId() const { return m_httpProtocolId; }
  KxInt16 GetHTTPSProtocolId() const { return m_httpsProtocolId; }
  // Tests.
  void SetProtocolIdsForTests(KxInt16 https, KxInt16 ftp, KxInt16 gopher) {
    m_httpsProtocolId = https;
    m_ftpProtocolId = ftp;
    m_gopherProtocolId = gopher;
  }
  void SetHttpProtocolForTests(KxInt16 http) { m_httpProtocolId = http; }
  void SetProtocolNameForTests(KxInt16 id, const KxWString& name) { m_myProtoID2Name[id] = name; }

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  struct Counter {
    std::atomic<std::uint32_t> count{0};
    std::atomic<std::uint32_t> last{0};
    void Fail(KxInt16 id) const;
    void CopyFrom(const Counter& o);
  };

  ProtoMgtDefn_t m_myProtoMgtMap;
  ProtoID2Name_t m_myProtoCatID2Name;
  ProtoID2Name_t m_myProtoID2Name;
  KxPortHostLkupRef_t m_pMyPortHostLookup;
  KxInt16 m_ftpProtocolId = 0;
  KxInt16 m_gopherProtocolId = 0;
  KxInt16 m_httpProtocolId = 0;
  KxInt16 m_httpsProtocolId = 0;
  // Counters of failed lookups and the last failing id (sign-extended).
  mutable Counter m_getPortsInProtoErr;
  mutable Counter m_getHostsInProtoErr;
  mutable Counter m_getProtocolsInCatErr;
  mutable Counter m_getCategoryForProtocolErr;
  mutable Counter m_getProtocolNameErr;
  mutable Counter m_getProtocolCategoryNameErr;
};

#endif
