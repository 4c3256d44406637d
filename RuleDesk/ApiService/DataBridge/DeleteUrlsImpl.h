#ifndef RULEDESK_DELETEURLSIMPL_H
#define RULEDESK_DELETEURLSIMPL_H

#include "CommandImplBase.h"
#include "IpsCommandBase.h"
#include "KxLogger.h"
#include "UrlsCommandBase.h"

// Deletes requested URLs of an API category: the category's custom URL
// object is deleted and, when texts remain, made anew with them in ascending
// byte order. "*" deletes all.
class DeleteUrlsImpl : public DeleteUrlsCommand, public CommandImplBase {
 public:
  DeleteUrlsImpl(const DeleteUrlsCommand& command, BrokerAgent_ptr agent)
      : DeleteUrlsCommand(command), CommandImplBase(std::move(agent)) {}
  void Execute() override;
  void DeleteUrls(IRolePtr role, ICategoryPtr category);
  static bool NeedsCheckoutKestrionRole() { return false; }

 private:
  kstr::diag::KxLogger m_logger{"RuleDesk.DataBridge.Invoker.DeleteUrlsImpl"};
};

// The twin for address ranges; a request whose start text is "*" deletes all.
class DeleteIpsImpl : public DeleteIpsCommand, public CommandImplBase {
 public:
  DeleteIpsImpl(const DeleteIpsCommand& command, BrokerAgent_ptr agent)
      : DeleteIpsCommand(command), CommandImplBase(std::move(agent)) {}
  void Execute() override;
  void DeleteIps(IRolePtr role, ICategoryPtr category);
  static bool NeedsCheckoutKestrionRole() { return false; }

 private:
  kstr::diag::KxLogger m_logger{"RuleDesk.DataBridge.Invoker.DeleteIpsImpl"};
};

#endif
