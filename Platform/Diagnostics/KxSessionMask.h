#ifndef KXSESSIONMASK_H
#define KXSESSIONMASK_H

#include <cstddef>

// Block-page session numbers are secrets: the number alone lets whoever
// holds it continue, or spend quota, for the user while its entry lives. A
// trace or log text carries one as the value of "kx-session": in a query
// ("kx-session=123": a redirect, a request line, a link, a Referer) or in a
// page's form field (name="kx-session" value="123"). Apply writes '*' over
// every such value, keeping the text's length so binary records stay
// framed. The name is matched in any letter case. Stateless; any thread.
class KxSessionMask {
 public:
  // True when `data` holds the name "kx-session".
  static bool Find(const char* data, std::size_t size);
  // Masks every value in place; true when a byte changed.
  static bool Apply(char* data, std::size_t size);
};

#endif
