#include "KxQRMService.h"

namespace {

kstr::diag::KxLogger MakeLogger() {
  if (KxQRMService::s_constructionProbe) KxQRMService::s_constructionProbe();
  return kstr::diag::KxLogger("FilteringService.Server");
}

}  // namespace

KxQRMService::KxQRMService() : m_logger(MakeLogger()) {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "KxQRMService");
}

KxQRMService::~KxQRMService() = default;

void KxQRMService::PrintSelf(std::ostream&, PrintSelfLevel) {}

KxErrorCode KxQRMService::GetVersion(int& version) {
  version = 6;
  return 0;
}

KxErrorCode KxQRMService::HttpLookup(const KxFSHttpRequest&, KxFSHttpResult&) { return ERR_COMMF_METHOD_NOT_FOUND; }
KxErrorCode KxQRMService::HttpLookupAndLog(const KxFSHttpRequest&, KxFSHttpResult&) {
  return ERR_COMMF_METHOD_NOT_FOUND;
}
KxErrorCode KxQRMService::HttpLog(const KxFSHttpLogRequest&) { return ERR_COMMF_METHOD_NOT_FOUND; }
KxErrorCode KxQRMService::PortLookup(const KxFSPortRequest&, KxFSPortResult&) { return ERR_COMMF_METHOD_NOT_FOUND; }
KxErrorCode KxQRMService::PortLookupAndLog(const KxFSPortRequest&, KxFSPortResult&) {
  return ERR_COMMF_METHOD_NOT_FOUND;
}
KxErrorCode KxQRMService::PortLog(const KxFSPortLogRequest&) { return ERR_COMMF_METHOD_NOT_FOUND; }
KxErrorCode KxQRMService::DynamicHttpLookupV6(const KxFSDynamicHttpV6Request&, KxFSDynamicHttpV6Result&) {
  return ERR_COMMF_METHOD_NOT_FOUND;
}
KxErrorCode KxQRMService::URLCategoryLookup(const KxWString&, const KxInetAddress&, std::vector<unsigned int>&) {
  return ERR_COMMF_METHOD_NOT_FOUND;
}
KxErrorCode KxQRMService::URLCategoryLookupWithRole(const KxWString&, const KxInetAddress&, const unsigned int&,
                                                    std::vector<unsigned int>&) {
  return ERR_COMMF_METHOD_NOT_FOUND;
}
KxErrorCode KxQRMService::DynamicHttpLookupV8(const KxFSDynamicHttpV6Request&, KxFSDynamicHttpV8Result&) {
  return ERR_COMMF_METHOD_NOT_FOUND;
}
KxErrorCode KxQRMService::URLCloudAppLookup(const KxWString&, const KxInetAddress&, KxFSURLCLoudAppLookupResponse&,
                                            KxFSURLCLoudAppLookupResponse&) {
  return ERR_COMMF_METHOD_NOT_FOUND;
}
