#ifndef RULEDESK_ADDURLSIMPL_H
#define RULEDESK_ADDURLSIMPL_H

#include "CommandImplBase.h"
#include "IpsCommandBase.h"
#include "UrlsCommandBase.h"

// Files a command's URLs under an API category of the root role, in that
// category's custom URL object (created when it has none).
class AddUrlsImpl : public AddUrlsCommand, public CommandImplBase {
 public:
  AddUrlsImpl(const AddUrlsCommand& command, BrokerAgent_ptr agent)
      : AddUrlsCommand(command), CommandImplBase(std::move(agent)) {}
  void Execute() override;
  void AddUrls(IRolePtr pRole, ICategoryPtr pCategory);
  static bool NeedsCheckoutKestrionRole() { return false; }
};

// The twin for address ranges, stored as "start-end".
class AddIpsImpl : public AddIpsCommand, public CommandImplBase {
 public:
  AddIpsImpl(const AddIpsCommand& command, BrokerAgent_ptr agent)
      : AddIpsCommand(command), CommandImplBase(std::move(agent)) {}
  void Execute() override;
  void AddIps(IRolePtr pRole, ICategoryPtr pCategory);
  static bool NeedsCheckoutKestrionRole() { return false; }
};

#endif
