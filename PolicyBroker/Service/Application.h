#ifndef KSTR_POLICYBROKER_SERVICE_APPLICATION_H
#define KSTR_POLICYBROKER_SERVICE_APPLICATION_H

#include <openssl/ssl.h>

#include <string>

#include "CfgFile.h"
#include "CmdLine.h"
#include "DynamicLibrary.h"
#include "EVPKey.h"
#include "KxServiceAppStatus.h"
#include "MessageCatalog.h"
#include "PKCS12Store.h"
#include "ParsedPKCS12Store.h"
#include "SSLContext.h"
#include "Signal.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

class Server;

// The broker's one application object: command line, configuration, message
// catalog, the two datastore libraries and the two TLS contexts. Built on the
// main thread; after Run's set-up everything it holds is only read.
class Application final : public KxServiceAppStatus {
 public:
  static const char* const BrokerCipherString;

  // Told once the listen addresses are bound (before that a client could not
  // connect) and after the listen threads ended.
  class Callback {
   public:
    virtual void OnStarted() = 0;
    virtual void OnStopping() = 0;

   protected:
    ~Callback() = default;
  };

  // Parses the command line, reads "Arbiter.cfg" and loads the message
  // catalog, all relative to the working directory. Throws what they throw.
  Application(int argc, char** argv);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Stops the running server from the signal thread.
  class ServerStopper {
   public:
    explicit ServerStopper(Server& server) : m_pServer(&server) {}
    ServerStopper(const ServerStopper&) = delete;
    ServerStopper& operator=(const ServerStopper&) = delete;
    static bool SignalHandler(Signal::Type type, void* arg);

   private:
    Server* m_pServer;
  };

  // Loads the adapter "lib<database.adapter>.so" and "libDatastorePlugin.so",
  // builds both TLS contexts, sets the adapter's connection limit, then runs
  // the server until a stop signal; returns normally after a stop. Start
  // failures pass out as exceptions.
  void Run(Callback& callback);

  const CmdLine& GetCmdLine() const { return m_CmdLine; }
  const CfgFile& GetCfgFile() const { return m_CfgFile; }
  const framework::MessageCatalog* GetMessages() const { return m_pMessages; }
  SSL_CTX* GetSSLContext() const { return m_pSSLContext ? m_pSSLContext->Ptr() : nullptr; }
  SSL_CTX* GetLegacySSLContext() const { return m_pLegacySSLContext ? m_pLegacySSLContext->Ptr() : nullptr; }
  const DynamicLibrary* GetAdapterLibrary() const { return m_pDsDll.get(); }
  const DynamicLibrary* GetDatastorePlugInLibrary() const { return m_pRemoteDsDll.get(); }

  // TLS set-up, each also run by Run.
  void LoadLibraries();
  void BuildSSLContexts();
  void SetConnectionLimit();

  // The main context: an EC P-384 key and "Arbiter.p12" (or the configured store).
  owning_ptr<Crypto::SSLContext> CreateSSLContext();
  // The legacy context: an RSA-2048 key and "ArbiterRSA.p12" (or the configured store).
  owning_ptr<Crypto::SSLContext> CreateLegacySSLContext();
  // The configured store when there is one, else the program's own `file`,
  // (re)generated once for `key` when it is missing, unreadable or invalid.
  owning_ptr<Crypto::SSLContext> CreateSSLContext(const owning_ptr<Crypto::EVPKey>& key, const std::string& file);
  // A PKCS#12 store holding a self-signed certificate for `key`.
  static owning_ptr<Crypto::PKCS12Store> GenerateSelfSignedCertificate(const Password& password,
                                                                       const std::string& hostName,
                                                                       const std::string& address,
                                                                       const owning_ptr<Crypto::EVPKey>& key);
  // A context using the store's certificate and key; std::runtime_error when
  // the store lacks either, the certificate is not valid now, or they differ.
  owning_ptr<Crypto::SSLContext> ValidateStore(const Crypto::ParsedPKCS12Store& store) const;

  // Keeps a client that asks for the name "EC" on the main context and moves
  // every other to the legacy context of the process's application.
  static int ServernameCallback(SSL* ssl, int* alert, void* arg);

 private:
  CmdLine m_CmdLine;
  CfgFile m_CfgFile;
  const framework::MessageCatalog* m_pMessages;
  owning_ptr<DynamicLibrary> m_pDsDll;
  owning_ptr<DynamicLibrary> m_pRemoteDsDll;
  owning_ptr<Crypto::SSLContext> m_pSSLContext;
  owning_ptr<Crypto::SSLContext> m_pLegacySSLContext;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
