/*
 * Builds exception texts on demand and copies cause chains deeply. what() goes through DoWhat,
 * which caches the result of the virtual DoGetDescription, while Print asks for the description
 * afresh and follows the causes link by link. Each subclass overrides Clone so that a copy made
 * through a base pointer keeps its dynamic type.
 */
#include "BasicException.h"

#include <cstring>
#include <ostream>
#include <sstream>
#include <typeinfo>

#include <cxxabi.h>

namespace kstr {

BasicException::BasicException() = default;

BasicException::BasicException(owning_ptr<BasicException> cause) : m_cause(std::move(cause)) {}

// Cloning through the virtual call avoids slicing the cause to its base. The clone's own copy
// constructor clones the next link, and so on down the chain. The cached text is not copied; the
// copy builds its own.
BasicException::BasicException(const BasicException& other)
    : std::exception(other), m_cause(other.m_cause ? other.m_cause->Clone() : nullptr) {}

BasicException& BasicException::operator=(const BasicException& other) {
  if (this != &other) {
    m_cause = other.m_cause ? other.m_cause->Clone() : nullptr;
    // The cached text described the old value, so the next what() must rebuild it.
    m_what.clear();
  }
  return *this;
}

BasicException::~BasicException() = default;

const char* BasicException::what() const noexcept { return DoWhat(); }

const char* BasicException::DoWhat() const noexcept {
  // Building the text can allocate and so throw; in a noexcept function that would end the
  // process, hence the literal as fallback.
  try {
    if (m_what.empty()) m_what = DoGetDescription();
    return m_what.c_str();
  } catch (...) {
    return "kstr::BasicException";
  }
}

std::string BasicException::DoGetDescription() const { return "kstr::BasicException"; }

owning_ptr<BasicException> BasicException::Clone() const {
  return owning_ptr<BasicException>(new BasicException(*this));
}

void BasicException::Print(std::ostream& os, bool withCauses) const {
  os << DoGetDescription();
  if (!withCauses) return;
  for (const BasicException* c = m_cause.get(); c; c = c->GetCause()) {
    os << "\n  caused by: " << c->DoGetDescription();
  }
}

void BasicException::Print(std::wostream& os, bool withCauses) const {
  std::ostringstream narrow;
  Print(narrow, withCauses);
  const std::string s = narrow.str();
  // Descriptions are UTF-8; widen byte-wise for ASCII and keep others as-is.
  for (unsigned char ch : s) os << static_cast<wchar_t>(ch);
}

SysException::SysException(std::string call, int error) : m_call(std::move(call)), m_error(error) {}

SysException::SysException(std::string call, int error, std::string text)
    : m_call(std::move(call)), m_error(error), m_text(std::move(text)) {}

owning_ptr<BasicException> SysException::Clone() const {
  return owning_ptr<BasicException>(new SysException(*this));
}

std::string SysException::DoGetDescription() const {
  if (!m_text.empty()) return m_call + " failed: " + m_text;
  char buf[256];
  // This is the GNU strerror_r: the text it returns need not be in buf, so only the returned
  // pointer is used.
  const char* text = strerror_r(m_error, buf, sizeof buf);
  return m_call + " failed: " + std::to_string(m_error) + " (" + text + ")";
}

InvalidState::InvalidState(std::string function, std::string text)
    : m_function(std::move(function)), m_text(std::move(text)) {}

owning_ptr<BasicException> InvalidState::Clone() const {
  return owning_ptr<BasicException>(new InvalidState(*this));
}

std::string InvalidState::DoGetDescription() const { return m_function + ": " + m_text; }

AssertionFailure::AssertionFailure(std::string text) : m_text(std::move(text)) {}

owning_ptr<BasicException> AssertionFailure::Clone() const {
  return owning_ptr<BasicException>(new AssertionFailure(*this));
}

std::string AssertionFailure::DoGetDescription() const { return "Assertion failed: " + m_text; }

std::ostream& operator<<(std::ostream& os, const ExceptionDescriptor& d) {
  int status = 0;
  // typeid on a reference to a polymorphic class yields the dynamic type, so a SysException passed
  // as std::exception is named as such.
  const char* mangled = typeid(d.m_e).name();
  // The result is malloc'ed and must be freed; on failure it is null, the mangled name is printed
  // and free does nothing.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  os << (status == 0 && demangled ? demangled : mangled) << ": " << d.m_e.what();
  std::free(demangled);
  return os;
}

std::string DescribeException(const std::exception& e) {
  std::ostringstream os;
  os << ExceptionDescriptor(e);
  return os.str();
}

}  // namespace kstr
