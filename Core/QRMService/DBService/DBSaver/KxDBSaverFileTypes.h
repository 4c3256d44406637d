#ifndef KXDBSAVERFILETYPES_H
#define KXDBSAVERFILETYPES_H

#include <string>

#include "KxDBSaverBase.h"
#include "KxDBSaverTypes.h"
#include "KxLogger.h"

// Keeps the root role's file types in step with the database: adds new
// ones and rewrites the name and extensions of changed ones. It deletes
// none (nothing says what may still refer to a file type).
class KxDBSaverFileTypes : public KxDBSaverBase {
 public:
  explicit KxDBSaverFileTypes(const std::string& loggerName) : m_logger(loggerName) {}

  kstr::WebFilter::DBSaver::FileTypeList_wt& GetFileTypeRef() { return m_fileTypes; }
  void Save(kstr::PolicyBroker::IViewPtr view) override;

  // Id, name, extension count, then extensions ignoring letter case.
  static bool CompareFileTypesAndExtension(const kstr::WebFilter::DBSaver::FileType_wt& a,
                                           const kstr::WebFilter::DBSaver::FileType_wt& b);
  static bool CompareFileTypes(const kstr::WebFilter::DBSaver::FileType_wt& a,
                               const kstr::WebFilter::DBSaver::FileType_wt& b);

 private:
  kstr::WebFilter::DBSaver::FileTypeList_wt m_fileTypes;
  kstr::diag::KxLogger m_logger;
};

#endif
