#ifndef KXDBSAVERPROTOCOLS_H
#define KXDBSAVERPROTOCOLS_H

#include <string>

#include "KxDBSaverBase.h"
#include "KxDBSaverTypes.h"
#include "KxLogger.h"

// The protocol and protocol-group sub-saver: its list and comparators; the
// writes and alerts come with the protocol saver's own build.
class KxDBSaverProtocols : public KxDBSaverBase {
 public:
  explicit KxDBSaverProtocols(const std::string& loggerName) : m_logger(loggerName) {}

  kstr::WebFilter::DBSaver::ProtocolCategories_wt& GetProtocolRef() { return m_protocols; }

  static bool ProtocolMain(const kstr::WebFilter::DBSaver::Protocol_wt& a,
                           const kstr::WebFilter::DBSaver::Protocol_wt& b);
  static bool ProtocolLite(const kstr::WebFilter::DBSaver::Protocol_wt& a,
                           const kstr::WebFilter::DBSaver::Protocol_wt& b);
  static bool ProtocolGroupMain(const kstr::WebFilter::DBSaver::ProtocolCategory_wt& a,
                                const kstr::WebFilter::DBSaver::ProtocolCategory_wt& b);
  static bool ProtocolGroupLite(const kstr::WebFilter::DBSaver::ProtocolCategory_wt& a,
                                const kstr::WebFilter::DBSaver::ProtocolCategory_wt& b);

 private:
  kstr::WebFilter::DBSaver::ProtocolCategories_wt m_protocols;
  kstr::diag::KxLogger m_logger;
};

#endif
