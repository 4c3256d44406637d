#ifndef KXDBSAVERRISKCLASSES_H
#define KXDBSAVERRISKCLASSES_H

#include <string>

#include "KxDBSaverBase.h"
#include "KxDBSaverTypes.h"
#include "KxLogger.h"

// The risk-class sub-saver: its list and comparators; the writes come with
// the risk-class saver's own build.
class KxDBSaverRiskClasses : public KxDBSaverBase {
 public:
  explicit KxDBSaverRiskClasses(const std::string& loggerName) : m_logger(loggerName) {}

  kstr::WebFilter::DBSaver::ValueClasses_wt& GetRiskClassRef() { return m_riskClasses; }

  static bool compareRiskClass(const kstr::WebFilter::DBSaver::ValueClass_wt& a,
                               const kstr::WebFilter::DBSaver::ValueClass_wt& b);
  static bool compareRiskClassIdNameDescOnly(const kstr::WebFilter::DBSaver::ValueClass_wt& a,
                                             const kstr::WebFilter::DBSaver::ValueClass_wt& b);

 private:
  kstr::WebFilter::DBSaver::ValueClasses_wt m_riskClasses;
  kstr::diag::KxLogger m_logger;
};

#endif
