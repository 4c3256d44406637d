#include "KxHttpAgent.h"

#include "KxAgentProbe.h"
#include "KxQRMSvrIniParameters.h"

KxHttpAgent::KxHttpAgent(std::string rootPath)
    : m_rootPath(std::move(rootPath)),
      m_sslBlockPage(KxQRMSvrIniParameters::getSSLBlockPage()),
      m_sslManAuth(KxQRMSvrIniParameters::getSSLManualAuth()),
      m_blockPagePort(static_cast<unsigned short>(KxQRMSvrIniParameters::getHTTPServerPort())),
      m_manAuthPort(m_blockPagePort) {
  KxAgentProbe::Note("KxHttpAgent", "create");
}

KxHttpAgent::~KxHttpAgent() {
  KxAgentProbe::Note("KxHttpAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void KxHttpAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxHttpAgent", "setYourself");
}

void KxHttpAgent::init() { KxAgentProbe::Note("KxHttpAgent", "init"); }

void KxHttpAgent::shutdown() { KxAgentProbe::Note("KxHttpAgent", "shutdown"); }
