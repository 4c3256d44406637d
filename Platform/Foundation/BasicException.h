#ifndef KSTR_BASICEXCEPTION_H
#define KSTR_BASICEXCEPTION_H

#include <exception>
#include <iosfwd>
#include <string>

#include "owning_ptr.h"

namespace kstr {

// Root of the kstr exception family. Copyable: a copy clones the nested cause.
// Subclasses override DoGetDescription (UTF-8 text) and Clone.
class BasicException : public std::exception {
 public:
  BasicException();
  explicit BasicException(owning_ptr<BasicException> cause);
  BasicException(const BasicException& other);
  BasicException& operator=(const BasicException& other);
  ~BasicException() override;

  // The description; stable for the life of the object.
  const char* what() const noexcept override;
  virtual owning_ptr<BasicException> Clone() const;
  // Writes the description and, when withCauses, one line per nested cause.
  virtual void Print(std::ostream& os, bool withCauses) const;
  virtual void Print(std::wostream& os, bool withCauses) const;

  // The description of this exception alone (no causes).
  std::string GetMessage() const { return DoGetDescription(); }
  const BasicException* GetCause() const { return m_cause.get(); }
  void SetCause(owning_ptr<BasicException> cause) { m_cause = std::move(cause); }

 protected:
  virtual const char* DoWhat() const noexcept;
  virtual std::string DoGetDescription() const;

 private:
  owning_ptr<BasicException> m_cause;
  mutable std::string m_what;
};

// A failed system or library call: the call's name and its error number.
class SysException : public BasicException {
 public:
  SysException(std::string call, int error);
  // With the failing library's own text in place of the error number's.
  SysException(std::string call, int error, std::string text);
  owning_ptr<BasicException> Clone() const override;
  const std::string& GetCall() const { return m_call; }
  int GetError() const { return m_error; }

 protected:
  std::string DoGetDescription() const override;

 private:
  std::string m_call;
  int m_error;
  std::string m_text;
};

// An operation called when the object's state does not allow it.
class InvalidState : public BasicException {
 public:
  InvalidState(std::string function, std::string text);
  owning_ptr<BasicException> Clone() const override;

 protected:
  std::string DoGetDescription() const override;

 private:
  std::string m_function;
  std::string m_text;
};

// A broken internal assumption.
class AssertionFailure : public BasicException {
 public:
  explicit AssertionFailure(std::string text);
  owning_ptr<BasicException> Clone() const override;

 protected:
  std::string DoGetDescription() const override;

 private:
  std::string m_text;
};

// Prints the type and message of any exception: `os << ExceptionDescriptor(e)`.
class ExceptionDescriptor {
 public:
  explicit ExceptionDescriptor(const std::exception& e) : m_e(e) {}
  friend std::ostream& operator<<(std::ostream& os, const ExceptionDescriptor& d);

 private:
  const std::exception& m_e;
};

// The same text as a string.
std::string DescribeException(const std::exception& e);

}  // namespace kstr

#endif
