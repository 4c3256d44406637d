/*
 * Logs a lookup once the base lookup has succeeded; setUsername must follow FillLogRequest, whose
 * user name it replaces.
 */
#include "KxDALTUrlLookupAndLog.h"

#include "KxLogRequest.h"

int KxDALTUrlLookupAndLog::lookup() {
  const int status = KxDALTUrlLookup::lookup();
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  KxLogRequest request;
  FillLogRequest(request);
  request.setUsername(LoggedUserName(m_username, m_user, m_loggedPath));
  QueueLog(request);
  return status;
}
