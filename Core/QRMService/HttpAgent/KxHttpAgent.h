#ifndef KXHTTPAGENT_H
#define KXHTTPAGENT_H

#include <string>
#include "KxAgent.h"
#include "KxSingleton.h"

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxHttpAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxHttpAgent)

  explicit KxHttpAgent(std::string rootPath);
  ~KxHttpAgent() override;
  KxHttpAgent(const KxHttpAgent&) = delete;
  KxHttpAgent& operator=(const KxHttpAgent&) = delete;

  // The published agent, or null.
  static KxHttpAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  // The block-page template root.
  const std::string& GetRootPath() const { return m_rootPath; }

  // Where block redirects point; fixed at construction from "SSLBlockPage",
  // "SSLManualAuth" and the block-page port (both pages share the port).
  const char* GetBlockPageProtocol() const { return m_sslBlockPage ? "https://" : "http://"; }
  unsigned short GetBlockPagePort() const { return m_blockPagePort; }
  const char* GetManAuthProtocol() const { return m_sslManAuth ? "https://" : "http://"; }
  unsigned short GetManAuthPort() const { return m_manAuthPort; }

  // Tests.
  void SetSslBlockPageForTests(bool on) { m_sslBlockPage = on; }
  void SetSslManAuthForTests(bool on) { m_sslManAuth = on; }
  void SetBlockPagePortForTests(unsigned short port) { m_blockPagePort = port; }
  void SetManAuthPortForTests(unsigned short port) { m_manAuthPort = port; }

 private:
  std::string m_rootPath;
  bool m_sslBlockPage;
  bool m_sslManAuth;
  unsigned short m_blockPagePort;
  unsigned short m_manAuthPort;
};

#endif
