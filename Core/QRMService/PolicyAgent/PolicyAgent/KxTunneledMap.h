#ifndef KXTUNNELEDMAP_H
#define KXTUNNELEDMAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "InputStream.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPolicyServiceBase.h"
#include "KxPrintSelf.h"
#include "KxRWMutex.h"
#include "KxSmartProxy.h"

// The policy-service path of the BlockUserAgent setting.
#define KX_PS_BLOCK_USER_AGENT L"/QRMServer/Global/Policy/BlockUserAgent"

// Tunnelled protocols recognised by a text at an allowed offset of an HTTP
// request's user agent or host: one entry per usable HTTP-header pattern on
// "user-agent" (or "useragent") and "host" of the broker's protocol
// criteria. Rebuilt whole on every broker change of protocols (type 55);
// BlockUserAgent is read once, at construction.
//
// Threading: lookups, PrintSelf and inspection share m_lock for reading;
// Load builds the lists under the broker's view lock only and exchanges them
// under the write lock, so the two locks are never held together.
class KxTunneledMap : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  struct Pattern_t {
    std::string name;
    std::int32_t protocolId = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };

  // Parser client of the map: compatibility mode, warnings dropped.
  class CriterionParsingClient : public kstr::PolicyBroker::ProtocolParser::ParsingClient {
   public:
    void OnWarning(const kstr::PolicyBroker::ProtocolParser::ParsingException&) const override {}
    bool PreParserCompatibility() const override { return true; }
  };

  // Loads, reads BlockUserAgent and registers for broker changes. Lets the
  // messaging framework's KxCommException through when the policy service
  // cannot be reached at all.
  KxTunneledMap();
  // Tests: a map of these entries, not loaded from the broker nor
  // registered for its changes.
  KxTunneledMap(std::vector<Pattern_t> userAgents, std::vector<Pattern_t> hosts, bool blockUserAgent);
  ~KxTunneledMap() override;
  KxTunneledMap(const KxTunneledMap&) = delete;
  KxTunneledMap& operator=(const KxTunneledMap&) = delete;

  bool BlockUserAgent() const { return m_blockUserAgent; }
  // The protocol id of the first entry whose name occurs in `text` at an
  // offset from its begin to its end, or 0.
  int GetProtocolIDFromUserAgent(const std::string& userAgent) const;
  int GetProtocolIDFromHost(const std::string& host) const;

  // Rebuilds both lists from the broker. A criterion that does not parse is
  // logged and skipped; any other error ends the walk, is reported, and the
  // entries read before it are installed.
  void Load();
  void LoadParameters();

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  static int Find(const std::vector<Pattern_t>& list, const std::string& text);

  std::vector<Pattern_t> m_userAgentList;
  std::vector<Pattern_t> m_hostList;
  bool m_blockUserAgent = false;
  mutable KxRWMutex m_lock;
  kstr::diag::KxLogger m_logger;
  KxSmartProxy<KxPolicyServiceBase> m_psProxy;
};

#endif
