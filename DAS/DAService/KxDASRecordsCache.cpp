/*
 * Runs one search through KxDASLDAPWrapper and reduces the marked items it returns to their plain
 * values.
 */
#include "KxDASRecordsCache.h"

#include "KxDASLDAPWrapper.h"
#include "KxDASLogger.h"
#include "KxLDAPRecord.h"
#include "Query.h"

DASTestStatus KxDASRecordsCache::Query(const std::string& server, unsigned short port, const std::string& user,
                                       const std::string& password, const std::string& context,
                                       const std::string& filter, bool bUseSSL, bool bReferrals, bool bSubtree,
                                       StringList_t& result) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "RC.Starting task to fetch records");
  // Collected in a local list first, so that a failed search leaves the caller's list untouched.
  StringList_t records;
  const DASTestStatus status = KxDASLDAPWrapper::GetRecords(server, port, user, password, context, filter, bUseSSL,
                                                            bReferrals, bSubtree, 110, 500, records);
  if (status != TEST_SUCCESS) return status;
  for (const std::string& item : records) {
    const std::string text = kstr::AuthHelper::Query::GetValue(item);
    // Attribute markers are dropped. A name other than the DN attribute is logged as an error, but
    // the values after it are still appended.
    if (kstr::AuthHelper::Query::IsAttribute(item)) {
      if (text != KxLDAPRecord::GetDNAttribute())
        DAS_LOG(KxDASLogger::eSeverityError, "UCN. Unexpected attribute " << text);
      continue;
    }
    result.push_back(text);
    DAS_LOG(KxDASLogger::eSeverityDebug, "RC. Got value :" << text);
  }
  return TEST_SUCCESS;
}
