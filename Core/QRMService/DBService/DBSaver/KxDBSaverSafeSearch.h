#ifndef KXDBSAVERSAFESEARCH_H
#define KXDBSAVERSAFESEARCH_H

#include <string>

#include "KxDBSaverBase.h"
#include "KxDBSaverTypes.h"
#include "KxLogger.h"

// Keeps the broker's list of search engines that safe search supports equal
// to the database's (compared without regard to order or letter case) and
// announces the engines that appeared or vanished. One save per instance;
// runs under the database saver.
class KxDBSaverSafeSearch : public KxDBSaverBase {
 public:
  static constexpr const char* kSetting = "QRMServer/Global/Policy/SafeSearch/SupportedSearchEngines";

  explicit KxDBSaverSafeSearch(const std::string& loggerName) : m_logger(loggerName) {}

  kstr::WebFilter::DBSaver::SearchEngineList_wt& GetSafeSearchRef() { return m_data; }

  // A stored setting of another kind throws kstr::AnyImpl::WrongType.
  void Save(kstr::PolicyBroker::IViewPtr view) override;
  void SendAlerts() const override;

  static bool comparator(const std::string& a, const std::string& b);

 private:
  void LoadExisting(kstr::WebFilter::DBSaver::SearchEngineList_wt& out) const;
  void Compare();
  void Update() const;

  kstr::WebFilter::DBSaver::SearchEngineList_wt m_data;
  kstr::WebFilter::DBSaver::SearchEngineList_wt m_added;
  kstr::WebFilter::DBSaver::SearchEngineList_wt m_removed;
  kstr::PolicyBroker::IViewPtr m_pView;
  kstr::diag::KxLogger m_logger;
};

#endif
