#ifndef KSTR_POLICYBROKER_POLICYEXCEPTIONS_H
#define KSTR_POLICYBROKER_POLICYEXCEPTIONS_H

#include <string>

#include "BasicException.h"

namespace kstr {
namespace PolicyBroker {

// The connection to the broker is lost or the client's data is out of date;
// the caller drops the workspace and makes a new one.
class OutOfSyncException : public BasicException {
 public:
  enum Code { ServerProblem = 0, ServerUnstable = 1, CommProblem = 2 };
  OutOfSyncException(Code code, std::string text) : m_code(code), m_text(std::move(text)) {}
  Code GetCode() const { return m_code; }
  owning_ptr<BasicException> Clone() const override { return owning_ptr<BasicException>(new OutOfSyncException(*this)); }

 protected:
  std::string DoGetDescription() const override {
    return "OutOfSyncException(" + std::to_string(static_cast<int>(m_code)) + "): " + m_text;
  }

 private:
  Code m_code;
  std::string m_text;
};

// The broker refused an operation (a conflict, a refused right).
class InvalidOperation : public BasicException {
 public:
  explicit InvalidOperation(std::string text) : m_text(std::move(text)) {}
  owning_ptr<BasicException> Clone() const override { return owning_ptr<BasicException>(new InvalidOperation(*this)); }

 protected:
  std::string DoGetDescription() const override { return "InvalidOperation: " + m_text; }

 private:
  std::string m_text;
};

// The client was used in a way it does not allow (writing through a closed
// view, advancing a view with uncommitted changes, a wrong object kind).
class IllegalOperation : public BasicException {
 public:
  explicit IllegalOperation(std::string text) : m_text(std::move(text)) {}
  owning_ptr<BasicException> Clone() const override { return owning_ptr<BasicException>(new IllegalOperation(*this)); }

 protected:
  std::string DoGetDescription() const override { return "IllegalOperation: " + m_text; }

 private:
  std::string m_text;
};

}  // namespace PolicyBroker
}  // namespace kstr

#endif
