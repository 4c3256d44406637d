#ifndef KXFEEDBACKBASE_H
#define KXFEEDBACKBASE_H

#include "KxService.h"

// Feedback configuration (service "KxFeedback").
class KxFeedbackBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxFeedback"; }
  KxString GetName() override { return GetServiceName(); }
  // A server with this unique id is being uninstalled.
  virtual KxErrorCode UninstallNotice(const KxWString& uid) = 0;
};

#endif
