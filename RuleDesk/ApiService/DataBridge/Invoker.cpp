/*
 * Runs a batch of commands against the broker agent's view and commits them together.
 * ProcessCommands takes the view lock, checks out the root role if a command calls for it, then
 * builds an implementation from each command, executes it and copies code and result back. A
 * single check-in follows the last command. An exception from a command, a stop request or the
 * hook before check-in reverts the view and is passed on, so the batch is committed whole or not
 * at all.
 */
#include "Invoker.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "AddCategoryImpl.h"
#include "AddUrlsImpl.h"
#include "BrokerAgent.h"
#include "DataBridgeExceptions.h"
#include "DeleteCategoryImpl.h"
#include "DeleteUrlsImpl.h"
#include "Mutex.h"

using DataBridgeExceptions::DataFetchError;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;

namespace InvokerDetail {

// The implementation of a command of kinds 1 to 6, built from a copy of it.
template <class Impl, class Command>
std::shared_ptr<CommandBase> Make(CommandBase& command, const BrokerAgent_ptr& agent) {
  // The action code chose the target type, so the cast catches a command whose class does not
  // match its action.
  Command* typed = dynamic_cast<Command*>(&command);
  if (!typed) throw std::runtime_error("Cannot downcast command object");
  // The Impl pointer must go straight into the constructor, which records how to destroy it;
  // converted to a base pointer first, it would lose that.
  return std::shared_ptr<CommandBase>(new Impl(*typed, agent));
}

// Tells whether the root role must be checked out before the batch starts. Unknown actions answer
// false, as ProcessCommands does not execute them.
bool NeedsRootCheckout(CommandBase::ACTION_t action) {
  switch (action) {
    case CommandBase::ADD_CATEGORY: return true;
    case CommandBase::DELETE_CATEGORY: return true;
    case CommandBase::ADD_URLS: return AddUrlsImpl::NeedsCheckoutKestrionRole();
    case CommandBase::ADD_IPS: return AddIpsImpl::NeedsCheckoutKestrionRole();
    case CommandBase::DELETE_URLS: return DeleteUrlsImpl::NeedsCheckoutKestrionRole();
    case CommandBase::DELETE_IPS: return DeleteIpsImpl::NeedsCheckoutKestrionRole();
    default: return false;
  }
}

}  // namespace InvokerDetail

// The agent is used as passed in, without a call to Init. The stop flag is not owned and must
// outlive this object; null means that no stop can be requested.
Invoker::Invoker(BrokerAgent_ptr agent, const std::atomic<bool>* stop) : m_pBrokerAgent(std::move(agent)), m_stop(stop) {}

void Invoker::StopIfAsked() {
  if (m_stop != nullptr && m_stop->load()) {
    throw DataBridgeExceptions::Interrupted("The service is stopping: the commit did not reach the broker");
  }
}

Invoker::Invoker() : m_pBrokerAgent(std::make_shared<BrokerAgent>(true, false)) { m_pBrokerAgent->Init(); }

void Invoker::ProcessCommands(CommandBase::Commands_t& commands) {
  // Held until the function returns, so the edits, the hook and the check-in all happen under one
  // lock.
  kstr::Lock<kstr::Mutex> lock(m_pBrokerAgent->GetViewLock());
  kstr::PolicyBroker::IViewPtr view = m_pBrokerAgent->GetView();
  // Runs before the loop, so a failure here leaves the code and result of every command untouched.
  CheckoutKestrionRoleIfNeeded(commands);
  DIAG_LOG(m_logger, LV_DEBUG, "Start to process commands, queue size: " << commands.size());
  for (const std::shared_ptr<CommandBase>& command : commands) {
    const CommandBase::ACTION_t action = command->GetAction();
    try {
      // Asked before each command and once more before check-in. A command already executing is
      // not interrupted from here.
      StopIfAsked();
      // CommandBase has no virtual destructor: the shared pointer's deleter
      // destroys the implementation as its own class.
      std::shared_ptr<CommandBase> made;
      switch (action) {
        case CommandBase::ADD_CATEGORY:
          made = InvokerDetail::Make<AddCategoryImpl, AddCategoryCommand>(*command, m_pBrokerAgent);
          break;
        case CommandBase::ADD_URLS:
          made = InvokerDetail::Make<AddUrlsImpl, AddUrlsCommand>(*command, m_pBrokerAgent);
          break;
        case CommandBase::ADD_IPS:
          made = InvokerDetail::Make<AddIpsImpl, AddIpsCommand>(*command, m_pBrokerAgent);
          break;
        case CommandBase::DELETE_CATEGORY:
          made = InvokerDetail::Make<DeleteCategoryImpl, DeleteCategoryCommand>(*command, m_pBrokerAgent);
          break;
        case CommandBase::DELETE_URLS:
          made = InvokerDetail::Make<DeleteUrlsImpl, DeleteUrlsCommand>(*command, m_pBrokerAgent);
          break;
        case CommandBase::DELETE_IPS:
          made = InvokerDetail::Make<DeleteIpsImpl, DeleteIpsCommand>(*command, m_pBrokerAgent);
          break;
        default:
          command->SetErrorCode(CommandBase::BAD_REQUEST);
          DIAG_LOG(m_logger, LV_ERROR, "Unexpected command ignored, type: " << action << ",  continue for next");
          // Continues the for loop, so an unknown command does not stop the batch: the others are
          // still executed and checked in.
          continue;
      }
      DIAG_LOG(m_logger, LV_DEBUG, "Processing command, type: " << action);
      made->Execute();
      // The implementation worked on a copy, so the caller's command learns the outcome only
      // through these two calls.
      command->SetErrorCode(made->GetErrorCode());
      command->SetResult(made->GetResult());
      DIAG_LOG(m_logger, LV_DEBUG,
               "Command type: " << action << ", error code: " << command->GetErrorCode()
                                << ", result: " << command->GetResult());
    } catch (const std::exception& e) {
      Failed(*view, *command, e.what());
      // Rethrowing keeps the original exception type for the caller and skips the remaining
      // commands and the check-in.
      throw;
    } catch (...) {
      Failed(*view, *command, "Unexpected error");
      throw;
    }
  }
  // No single command is to blame at this stage, so the view is reverted without marking one as
  // failed.
  try {
    StopIfAsked();
    if (m_beforeCheckin) m_beforeCheckin(view);
  } catch (...) {
    view->Revert(0);
    throw;
  }
  CheckinView(view);
  // Reached only after a successful check-in, so a failed batch leaves the previous ID in place.
  m_checkedInView = view->GetID();
}

// Reverts the edits of the whole batch but overwrites only the failing command; earlier ones keep
// the code and result already copied to them.
void Invoker::Failed(kstr::PolicyBroker::IView& view, CommandBase& command, const std::string& text) {
  view.Revert(0);
  command.SetErrorCode(CommandBase::INTERNAL_SERVER_ERROR);
  command.SetResult(text);
  DIAG_LOG(m_logger, LV_ERROR,
           "Command failed, type: " << command.GetAction() << ", error code: " << command.GetErrorCode()
                                    << ", result: " << command.GetResult());
}

// One command that needs the role is enough, and the role is checked out once for the batch.
// Broker errors go through the agent's handler and leave as DataFetchError.
void Invoker::CheckoutKestrionRoleIfNeeded(const CommandBase::Commands_t& commands) {
  try {
    bool needed = false;
    for (const std::shared_ptr<CommandBase>& command : commands) {
      if (InvokerDetail::NeedsRootCheckout(command->GetAction())) {
        needed = true;
        break;
      }
    }
    if (!needed) return;
    m_pBrokerAgent->GetRootRole()->Checkout();
    DIAG_LOG(m_logger, LV_DEBUG, "Checked out Kestrion role while pre-checking commands");
  } catch (const std::exception& e) {
    m_pBrokerAgent->HandleException(e);
    DIAG_LOG(m_logger, LV_DEBUG, "Failed to check out Kestrion role");
    throw DataFetchError("Failed to check out Kestrion role");
  }
}

// Turns a check-in error into DataFetchError, which ends ProcessCommands before the view ID is
// recorded.
void Invoker::CheckinView(kstr::PolicyBroker::IViewPtr pView) {
  try {
    pView->Checkin();
    DIAG_LOG(m_logger, LV_DEBUG, "Checked in current view: ");
  } catch (const std::exception& e) {
    m_pBrokerAgent->HandleException(e);
    DIAG_LOG(m_logger, LV_DEBUG, "Failed to check in current view");
    throw DataFetchError("Failed to check in current view");
  }
}
