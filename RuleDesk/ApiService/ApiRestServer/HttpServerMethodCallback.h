#ifndef RULEDESK_HTTPSERVERMETHODCALLBACK_H
#define RULEDESK_HTTPSERVERMETHODCALLBACK_H

#include <cstdint>
#include <string>

// One route handler: a member operation of a target object. A copyable
// value; a default-made record is empty (GetType() is null). The target is
// not owned and must outlive every copy that may run.
template <class T>
class HttpServerMethodCallback {
 public:
  // (query text, body in / answer out) -> HTTP status.
  typedef uint16_t (T::*Method)(const std::string& resource, std::string& jsonData);

  HttpServerMethodCallback() = default;
  HttpServerMethodCallback(T* target, Method method) : m_t(target), m_method(method) {}
  virtual ~HttpServerMethodCallback() = default;
  HttpServerMethodCallback(const HttpServerMethodCallback&) = default;
  HttpServerMethodCallback& operator=(const HttpServerMethodCallback&) = default;

  // Runs the handler; the caller checks that the record is not empty.
  virtual uint16_t Execute(const std::string& resource, std::string& jsonData) {
    return (m_t->*m_method)(resource, jsonData);
  }
  virtual T* GetType() const { return m_t; }

  T* m_t = nullptr;
  Method m_method = nullptr;
};

#endif
