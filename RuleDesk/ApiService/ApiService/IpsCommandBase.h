#ifndef RULEDESK_IPSCOMMANDBASE_H
#define RULEDESK_IPSCOMMANDBASE_H

#include <string>

#include "ApiDefinitions.h"
#include "CategoryCommandBase.h"
#include "KxLogger.h"

// A command over IP addresses and ranges of one category. AddIp reads each
// entry as numeric text only (a host name is rejected, never resolved) and
// stores its first and last address; a rejected one is recorded in the
// result text, never thrown.
class IpsCommandBase : public CategoryCommandBase {
 public:
  explicit IpsCommandBase(const std::string& name) : CategoryCommandBase(name) {}
  IpsCommandBase(const std::string& name, const ApiDefinitions::IPs_t& ips)
      : CategoryCommandBase(name), m_ips(ips) {}
  explicit IpsCommandBase(const ApiDefinitions::CATEGORY_ID& id) : CategoryCommandBase(id) {}
  IpsCommandBase(const ApiDefinitions::CATEGORY_ID& id, const ApiDefinitions::IPs_t& ips)
      : CategoryCommandBase(id), m_ips(ips) {}
  // A copy (the invoker's implementations) gets a logger of its own.
  IpsCommandBase(const IpsCommandBase& other) : CategoryCommandBase(other), m_ips(other.m_ips) {}

  ACTION_t GetAction() const override { return BASE; }

  const ApiDefinitions::IPs_t& GetIps() const { return m_ips; }
  void AddIp(const std::string& ip);

 private:
  ApiDefinitions::IPs_t m_ips;
  kstr::diag::KxLogger m_logger{"RuleDesk.IpsCommandBase"};
};

class AddIpsCommand : public IpsCommandBase {
 public:
  using IpsCommandBase::IpsCommandBase;
  ACTION_t GetAction() const override { return ADD_IPS; }
};

class DeleteIpsCommand : public IpsCommandBase {
 public:
  using IpsCommandBase::IpsCommandBase;
  ACTION_t GetAction() const override { return DELETE_IPS; }
};

#endif
