#ifndef KXPOLICYAGENT_H
#define KXPOLICYAGENT_H

#include <string>
#include <vector>
#include "KxDisposition.h"
#include "KxInetAddress.h"
#include "KxProtocolResult.h"
#include "KxUrl.h"
#include "KxUser.h"
#include "KxAgent.h"
#include "KxDALTConnection.h"
#include "KxSingleton.h"

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxPolicyAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxPolicyAgent)

  KxPolicyAgent();
  ~KxPolicyAgent() override;
  KxPolicyAgent(const KxPolicyAgent&) = delete;
  KxPolicyAgent& operator=(const KxPolicyAgent&) = delete;

  // The published agent, or null.
  static KxPolicyAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  enum Method { GET = 0, POST = 1, CONNECT = 2 };
  enum LookupResult { LOOKUP_OK = 0, REDO_WITH_NEW_USER = 1 };

  // The URL's resolved destination address as text, empty for the any-address.
  static void GetDestIpFromUrl(const KxUrl& url, std::string& ip);

  // The HTTP filtering decision into `disp`; REDO_WITH_NEW_USER when the
  // user was replaced and the lookup should run again. `connection` may be
  // null.
  virtual int lookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                     KxDisposition& disp, bool& logProtocol,
                     const std::vector<unsigned short>& dynamicallyGeneratedCategories,
                     const std::vector<unsigned short>& tftCodes, const std::string& refererException,
                     KxDALTConnection* connection);
  virtual int lookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                     KxDisposition& disp, bool& logProtocol, KxDALTConnection* connection);
  virtual void ProtocolLookup(short protocolID, int port, const KxInetAddress& srcAddr,
                              const KxInetAddress& destAddr, KxUser& user, KxDALTConnection* connection,
                              KxProtocolResult& lookupResult);
  virtual bool SanctionedAppsEnabled() { return false; }
};

#endif
