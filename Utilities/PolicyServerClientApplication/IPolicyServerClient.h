#ifndef IPOLICYSERVERCLIENT_H
#define IPOLICYSERVERCLIENT_H

// The lifecycle of a policy-server client and of its components. A client
// reports a failure by throwing an exception derived from std::exception.
class IPolicyServerClient {
 public:
  virtual ~IPolicyServerClient() = default;
  virtual void Install() = 0;
  virtual void Uninstall() = 0;
  virtual void Upgrade() = 0;
  virtual void Init() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Shutdown() = 0;
};

#endif
