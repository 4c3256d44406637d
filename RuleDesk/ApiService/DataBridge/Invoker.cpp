#include "Invoker.h"

#include <exception>
#include <utility>

#include "BrokerAgent.h"
#include "IView.h"
#include "Mutex.h"

Invoker::Invoker(std::shared_ptr<BrokerAgent> agent) : m_pBrokerAgent(std::move(agent)) {}

void Invoker::ProcessCommands(CommandBase::Commands_t&) {
  kstr::Lock<kstr::Mutex> lock(m_pBrokerAgent->GetViewLock());
  try {
    kstr::PolicyBroker::IViewPtr view = m_pBrokerAgent->GetView();
    if (view) view->Checkin();
  } catch (const std::exception& e) {
    m_pBrokerAgent->HandleException(e);
    throw;
  }
}
