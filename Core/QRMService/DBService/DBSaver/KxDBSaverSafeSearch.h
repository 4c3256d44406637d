#ifndef KXDBSAVERSAFESEARCH_H
#define KXDBSAVERSAFESEARCH_H

#include <string>

#include "KxDBSaverBase.h"
#include "KxDBSaverTypes.h"
#include "KxLogger.h"

// The safe-search sub-saver: the list of supported search engines; the
// write and alerts come with the safe-search saver's own build.
class KxDBSaverSafeSearch : public KxDBSaverBase {
 public:
  explicit KxDBSaverSafeSearch(const std::string& loggerName) : m_logger(loggerName) {}

  kstr::WebFilter::DBSaver::SearchEngineList_wt& GetSafeSearchRef() { return m_data; }

 private:
  kstr::WebFilter::DBSaver::SearchEngineList_wt m_data;
  kstr::diag::KxLogger m_logger;
};

#endif
