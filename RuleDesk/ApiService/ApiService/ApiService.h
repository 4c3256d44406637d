#ifndef RULEDESK_APISERVICE_H
#define RULEDESK_APISERVICE_H

#include "IPolicyServerClient.h"

// The API server's work behind the application frame. For now a shell: every
// lifecycle step does nothing (the REST front and its components come later).
class ApiService : public IPolicyServerClient {
 public:
  ApiService() = default;
  ~ApiService() override = default;
  void Install() override {}
  void Uninstall() override {}
  void Upgrade() override {}
  void Init() override {}
  void Start() override {}
  void Stop() override {}
  void Shutdown() override {}
};

#endif
