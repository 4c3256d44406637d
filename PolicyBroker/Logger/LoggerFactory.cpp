/*
 * Creates and destroys loggers for the per-class factory template and turns mangled type names
 * into dotted logger names.
 */
#include "LoggerFactory.h"

#include <cxxabi.h>

#include <memory>

namespace kstr {
namespace PolicyBroker {
namespace Logger {

diag::KxLogger* LoggerFactoryBase::CreateLogger(const std::string& name) {
  return std::make_unique<diag::KxLogger>(name).release();
}

void LoggerFactoryBase::DestroyLogger(diag::KxLogger*& logger) {
  std::unique_ptr<diag::KxLogger> owned(logger);
  logger = nullptr;
}

std::string LoggerFactoryBase::Beautify(const char* typeName) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(typeName, nullptr, nullptr, &status),
                                                         &std::free);
  if (status != 0 || !demangled) return typeName;
  std::string name(demangled.get());
  // Shrinks the name pair by pair: "a::b::c" becomes "a.b::c", then "a.b.c".
  for (std::size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1)) {
    name.replace(at, 2, ".");
  }
  return name;
}

}  // namespace Logger
}  // namespace PolicyBroker
}  // namespace kstr
