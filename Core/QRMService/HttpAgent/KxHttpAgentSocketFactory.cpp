/*
 * Gives each new socket one period from the ini file for its three time-outs, falls back to plain
 * TCP while no agent is published, and hands ownership to the caller.
 */
#include "KxHttpAgentSocketFactory.h"

#include <memory>

#include "KxHttpAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSSLTimeoutSocket.h"
#include "KxTcpTimeoutSocket.h"

KxTcpSocket* KxHttpAgentSocketFactory::CreateSocket() {
  const KxTimePeriod period(0, 0, 0, KxQRMSvrIniParameters::getHttpTimeout());
  const KxHttpAgent* agent = KxHttpAgent::itself();
  if (agent != nullptr && agent->SecureBlockPage()) {
    return std::make_unique<KxSSLTimeoutSocket>(agent->GetSslKey(), agent->GetSslCert(), period, period, period)
        .release();
  }
  return std::make_unique<KxTcpTimeoutSocket>(period, period, period).release();
}
