#ifndef RULEDESK_INVOKER_H
#define RULEDESK_INVOKER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CommandBase.h"
#include "IView.h"
#include "KxLogger.h"

class BrokerAgent;
typedef std::shared_ptr<BrokerAgent> BrokerAgent_ptr;

// Runs a committed transaction's commands, in order, through their
// implementations in one writing agent's view, under its view lock, and
// checks the view in; a failing command reverts the whole view.
class Invoker {
 public:
  // `stop` (may be null; outlives the invoker): once set, the commands not
  // yet run are not run, the view is reverted and DataBridgeExceptions::
  // Interrupted passes out; nothing reaches the broker.
  explicit Invoker(BrokerAgent_ptr agent, const std::atomic<bool>* stop = nullptr);
  // An agent of its own (write access, synchronous), initialised.
  Invoker();

  BrokerAgent_ptr GetBrokerAgent() const { return m_pBrokerAgent; }
  // Runs once the commands have run and before the check-in, with the view
  // whose check-in follows; what it raises reverts the view and passes out.
  void SetBeforeCheckin(std::function<void(const kstr::PolicyBroker::IViewPtr&)> beforeCheckin) {
    m_beforeCheckin = std::move(beforeCheckin);
  }

  // On a failing command: the view is reverted, the command carries
  // INTERNAL_SERVER_ERROR and the exception's text, and the same exception
  // passes out.
  void ProcessCommands(CommandBase::Commands_t& commands);
  // The view the last ProcessCommands' check-in made; 0 before one. Read
  // under the view lock there: the agent's notification thread moves the
  // view on.
  std::uint32_t CheckedInView() const { return m_checkedInView; }
  // Checks the root role out once when some command needs it.
  void CheckoutKestrionRoleIfNeeded(const CommandBase::Commands_t& commands);
  void CheckinView(kstr::PolicyBroker::IViewPtr pView);

 private:
  // Reverts the view and records the failure on the command.
  void Failed(kstr::PolicyBroker::IView& view, CommandBase& command, const std::string& text);

  void StopIfAsked();

  BrokerAgent_ptr m_pBrokerAgent;
  const std::atomic<bool>* m_stop = nullptr;
  std::uint32_t m_checkedInView = 0;
  std::function<void(const kstr::PolicyBroker::IViewPtr&)> m_beforeCheckin;
  kstr::diag::KxLogger m_logger{"RuleDesk.DataBridge.Invoker"};
};

#endif
