/*
 * Declares the alert call in two forms: an implementation supplies the one with product modes, and
 * the shorter one forwards to it with an empty list.
 */
#ifndef KXALERTINGSERVICEBASE_H
#define KXALERTINGSERVICEBASE_H

#include <list>

#include "KxService.h"

// Raises administrator alerts (service "KxAlertingService").
class KxAlertingServiceBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxAlertingService"; }
  KxString GetName() override { return GetServiceName(); }
  virtual KxErrorCode RaiseAlert(const KxWString& alertId, const KxWString& messageId,
                                 const std::list<KxWString>& parameters, const std::list<KxWString>& productModes) = 0;
  // The form without product modes.
  virtual KxErrorCode RaiseAlert(const KxWString& alertId, const KxWString& messageId,
                                 const std::list<KxWString>& parameters) {
    // Overriding just one overload in a derived class hides the other for calls made through that
    // class.
    return RaiseAlert(alertId, messageId, parameters, std::list<KxWString>());
  }
};

#endif
