/*
 * Implements an exception that carries a numeric type, a local message and an optional reason.
 */
#include "ServerException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

const char* const kViewGoneMessage = "The View does not exist, this client must reconnect";

ServerException::ServerException(Type type, std::string message)
    : m_type(type), m_message(std::move(message)) {}

ServerException::ServerException(Type type, std::string message, std::string reason)
    : m_type(type), m_message(std::move(message)), m_reason(std::move(reason)) {}

// Copies the full object, so a copy held through the base class keeps its type, message and
// reason.
owning_ptr<BasicException> ServerException::Clone() const {
  return owning_ptr<BasicException>(new ServerException(*this));
}

// BadToken gives "ServerException(5): " and the message; the reason is left out.
std::string ServerException::DoGetDescription() const {
  return "ServerException(" + std::to_string(static_cast<int>(m_type)) + "): " + m_message;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
