#ifndef KSTR_POLICYBROKER_LOGGER_LOGGERFACTORY_H
#define KSTR_POLICYBROKER_LOGGER_LOGGERFACTORY_H

#include <cstdlib>
#include <string>
#include <typeinfo>

#include "KxLogger.h"

namespace kstr {
namespace PolicyBroker {
namespace Logger {

class LoggerFactoryBase {
 public:
  static diag::KxLogger* CreateLogger(const std::string& name);
  // Deletes the logger and nulls the pointer.
  static void DestroyLogger(diag::KxLogger*& logger);
  // A run-time type name demangled, with every "::" replaced by ".".
  static std::string Beautify(const char* typeName);
};

// One logger per class T, named after T's qualified name
// (kstr::PolicyBroker::Service::Application -> kstr.PolicyBroker.Service.Application).
// Each source unit makes its class's logger during static initialisation, so
// later GetLogger calls from any thread only read the pointer. The logger is
// deleted at process exit.
template <class T>
class LoggerFactory : private LoggerFactoryBase {
 public:
  static diag::KxLogger& GetLogger() {
    if (!s_pLogger) {
      const char* name = typeid(T).name();
      if (*name == '*') ++name;
      s_pLogger = CreateLogger(Beautify(name));
      std::atexit(&LoggerFactory::DestroyLogger);
    }
    return *s_pLogger;
  }
  static void DestroyLogger() { LoggerFactoryBase::DestroyLogger(s_pLogger); }

 private:
  static diag::KxLogger* s_pLogger;
};

template <class T>
diag::KxLogger* LoggerFactory<T>::s_pLogger = nullptr;

}  // namespace Logger
}  // namespace PolicyBroker
}  // namespace kstr

#endif
