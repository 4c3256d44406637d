/*
 * Decides whether a web request is blocked from the responses stored for its categories.
 * GetDisposition resets the outcome and starts the search in FindBestCategory, which runs
 * CheckCategoryAndResponse on one category after another and keeps the strictest result. That
 * check reads the logging code left by earlier categories, so the working disposition carries
 * state through the loop and the order of categories matters. Responses with a bandwidth limit are
 * also measured against current usage from a remote service, whose failures end the lookup with an
 * exception.
 */
#include "KxCategorySet.h"

#include <mutex>

#include "KxBandwidthServiceBase.h"
#include "KxCommException.h"
#include "KxFileTypes.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSmartProxy.h"

namespace {

const char kModes[] = "(0:BLOCK, 1:DEFER, 2:QUOTA, 3:CONTINUE, 4:PERMIT)";

// One proxy for every category set; guarded only for Close (tests).
KxSmartProxy<KxBandwidthServiceBase>& BandwidthService() {
  // Created on first use; C++ makes this initialization safe against concurrent first callers.
  static KxSmartProxy<KxBandwidthServiceBase> proxy;
  return proxy;
}

bool FileTypeSet(const KxBlockResponse& response, int id) { return response.FileTypeBlocked(id); }

void Decide(const cKXCategory& category, const KxBlockResponse& response, KxDisposition& disposition, bool block,
            KxDisposition::eDisposition code) {
  disposition.SetBlockCategory(category);
  // A pass leaves the stored response alone, so the disposition keeps the one it had, at first the
  // response of the front category.
  if (block) disposition.SetBlockResponse(response);
  disposition.SetBlockRequest(block);
  disposition.SetLoggingDisposition(code);
}

}  // namespace

KxCategorySet::KxCategorySet(const KxWString& name) : KxStrategy(name), m_logger("FilteringService.Policies.Lookup") {}

void KxCategorySet::CloseBandwidthService() { BandwidthService().Close(); }

void KxCategorySet::SetBlockResponse(std::uint16_t categoryNumber, const KxBlockResponse& response) {
  if (categoryNumber == 65535) return;
  // KxBlockResponse has no default constructor, which rules out operator[] here.
  m_responses.insert_or_assign(categoryNumber, response);
}

const KxBlockResponse& KxCategorySet::GetBlockResponse(std::uint16_t categoryNumber) const {
  // Static, because the caller receives a reference that must outlive this call.
  static const KxBlockResponse neutral = KxBlockResponse::Neutral();
  auto it = m_responses.find(categoryNumber);
  return it == m_responses.end() ? neutral : it->second;
}

std::string KxCategorySet::CategoryName(const cKXCategory& category) const {
  std::string name;
  try {
    category.getName(name, static_cast<KX_CATEGORY_LANG>(KxQRMSvrIniParameters::getKestrionLanguage()));
  } catch (...) {
    // A category without a manager throws a C string.
    name = "----";
  }
  return name;
}

void KxCategorySet::GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl&,
                                   KxDisposition& disposition) const {
  // The code must start as FILTERED_AND_PASSED: CheckCategoryAndResponse takes it to mean that no
  // category has left a result yet.
  disposition.SetBlockRequest(false);
  disposition.SetLoggingDisposition(KxDisposition::FILTERED_AND_PASSED);
  if (!categories.empty()) {
    // The front category stands as the provisional answer until the search finds a better one.
    // With no categories, the category and response already in the disposition stay.
    disposition.SetBlockCategory(categories.front());
    disposition.SetBlockResponse(GetBlockResponse(categories.front().getNumber()));
  }
  bool fileTypeEnabled = false;
  FindBestCategory(categories, disposition, fileTypeEnabled);
  if (fileTypeEnabled && disposition.DispositionSupportsTFT()) disposition.SetTrueFileTypeScanning(true);
}

void KxCategorySet::FindBestCategory(const std::vector<cKXCategory>& categories, KxDisposition& disposition,
                                     bool& fileTypeEnabled) const {
  using kstr::diag::LV_DEBUG;
  const bool debug = m_logger.isEnabled(LV_DEBUG);
  // Checks write to this copy, and the caller's disposition changes only when a result wins. A
  // later pass can therefore overwrite the copy, for instance with FILE_TYPE_NOT_BLOCKED, without
  // undoing a block already chosen.
  KxDisposition working(disposition);
  unsigned bestMode = KxPolicyDefs::PERMIT;
  for (const cKXCategory& category : categories) {
    const KxBlockResponse& response = GetBlockResponse(category.getNumber());
    std::string name;
    // The name lookup is spent only when debug logging is on; otherwise the name stays empty.
    if (debug) {
      name = CategoryName(category);
      DIAG_LOG(m_logger, LV_DEBUG,
               "KxCategorySet::FindBestCategory: Checking category - " << name << "(id: " << category.getNumber()
                                                                       << "), the disposition for it is: "
                                                                       << response.BlockingMode() << kModes);
    }
    const bool blocked = CheckCategoryAndResponse(category, response, working);
    if (response.FileTypes().any()) fileTypeEnabled = true;
    if (blocked) {
      // Read from the working result, not from the response: a PERMIT response whose bandwidth or
      // file-type check hit has become BLOCK there. BLOCK ends the search, since no mode is
      // stricter.
      const unsigned mode = working.GetBlockResponse().BlockingMode();
      if (mode == KxPolicyDefs::BLOCK) {
        disposition = working;
        DIAG_LOG(m_logger, LV_DEBUG,
                 "KxCategorySet::FindBestCategory: Final category - " << name << "(id: " << category.getNumber()
                                                                      << "), the result is: " << mode << kModes);
        return;
      }
      // Strictly smaller, so the earlier category wins a tie. CONTINUE (3) then QUOTA (2) ends
      // with QUOTA, while QUOTA then QUOTA keeps the first.
      if (mode < bestMode) {
        disposition = working;
        bestMode = response.BlockingMode();
      }
    } else if (bestMode == KxPolicyDefs::PERMIT) {
      // A pass is taken over only while no category has blocked.
      disposition = working;
    }
  }
  if (debug) {
    const cKXCategory& decided = disposition.GetBlockCategory();
    DIAG_LOG(m_logger, LV_DEBUG,
             "KxCategorySet::FindBestCategory: Final category - "
                 << CategoryName(decided) << "(id: " << decided.getNumber()
                 << "), the result is: " << disposition.GetBlockResponse().BlockingMode() << kModes);
  }
}

bool KxCategorySet::BandwidthBlocks(const cKXCategory& category, const KxBlockResponse& response,
                                    KxDisposition& disposition) const {
  KxBandwidthUsage_wt usage;
  KxBlockResponse forced(response);
  // Going over a limit blocks outright, whatever mode the response itself has.
  forced.SetBlockingMode(KxPolicyDefs::BLOCK);
  const KxErrorCode code = BandwidthService()->GetBandwidthUsage(usage);
  // A failed query is never read as no usage.
  if (code != 0) throw KxCommException("Bandwidth usage query failed", code);
  const unsigned mode = response.BandwidthMode();
  if (mode & KxPolicyDefs::NETWORK) {
    disposition.SetNetworkBandwidth(static_cast<std::int32_t>(usage.totalBandwidth));
    // The limit itself is still allowed: with a threshold of 50, usage of 50 passes and 51 blocks.
    // Network usage is tested first and so gives the code when both limits are exceeded.
    if (response.NetworkBandwidth() < disposition.GetNetworkBandwidth()) {
      Decide(category, forced, disposition, true, KxDisposition::NETWORK_BANDWIDTH_BLOCKED);
      return true;
    }
  }
  if (mode & KxPolicyDefs::PROTOCOL) {
    const KxInt16 http = KxPolicyAgent::itself()->getData().GetHTTPProtocolId();
    const KxBandwidth_wt* entry = nullptr;
    for (const KxBandwidth_wt& e : usage.protocolBandwidth) {
      if (e.id == http) {
        entry = &e;
        break;
      }
    }
    // Without an entry for HTTP the usage is recorded as 0 and this limit cannot block.
    disposition.SetProtocolBandwidth(entry ? static_cast<std::int32_t>(entry->bandwidth) : 0);
    if (entry && response.ProtocolBandwidth() < disposition.GetProtocolBandwidth()) {
      Decide(category, forced, disposition, true, KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED);
      return true;
    }
  }
  return false;
}

bool KxCategorySet::CheckCategoryAndResponse(const cKXCategory& category, const KxBlockResponse& response,
                                             KxDisposition& disposition) const {
  KxBlockResponse forced(response);
  forced.SetBlockingMode(KxPolicyDefs::BLOCK);
  const bool keyword = category.isKeyword();
  const bool custom = category.isCustomUrlFiltered();
  // The outcome of the earlier categories, read once before Decide can change it. The pass
  // branches at the end use it to avoid replacing a more telling code with a weaker one.
  const std::uint32_t code = disposition.m_loggingDisposition;
  // A keyword match counts only if the response blocks keywords; without that flag even mode BLOCK
  // lets the request through.
  if (keyword && !response.KeywordsBlocked()) {
    if (code == KxDisposition::FILTERED_AND_PASSED || code == KxDisposition::CATEGORY_NOT_BLOCKED) {
      Decide(category, response, disposition, false, KxDisposition::KEYWORD_NOT_BLOCKED);
    }
    return false;
  }
  const KxPolicyDefs::KxBlockingMode mode = response.BlockingMode();
  if (mode == KxPolicyDefs::BLOCK) {
    Decide(category, forced, disposition, true,
           custom ? KxDisposition::CATEGORY_BLOCKED_CUSTOM_DENY
                  : (keyword ? KxDisposition::KEYWORD_BLOCKED : KxDisposition::CATEGORY_BLOCKED));
    return true;
  }
  // Tested after BLOCK, which needs no usage figures, so an outright block costs no service call.
  if (response.BandwidthMode() != KxPolicyDefs::NONE && BandwidthBlocks(category, response, disposition)) return true;
  // Ids outside the 32-bit set never block (the set cannot hold them).
  if (disposition.GetFileType() >= 0 && FileTypeSet(response, disposition.GetFileType())) {
    Decide(category, forced, disposition, true, KxDisposition::FILE_TYPE_BLOCKED);
    return true;
  }
  for (std::uint16_t tft : disposition.GetTFTCodes()) {
    const int id = KxFileTypes::Instance().GetFileTypeId(static_cast<std::int16_t>(tft));
    // An unknown code is logged and skipped, and the remaining codes are still checked.
    if (id < 0) {
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Skipping unknown file type id: " << tft);
      continue;
    }
    if (FileTypeSet(response, id)) {
      disposition.SetBlockedByTFTCode(tft);
      Decide(category, forced, disposition, true, KxDisposition::FILE_TYPE_BLOCKED);
      return true;
    }
  }
  // DEFER, QUOTA and CONTINUE come after the bandwidth and file-type checks, so a hit there turns
  // them into a full BLOCK. DEFER keeps the default code CATEGORY_BLOCKED.
  if (mode != KxPolicyDefs::PERMIT) {
    KxDisposition::eDisposition c = KxDisposition::CATEGORY_BLOCKED;
    if (custom) {
      c = KxDisposition::CATEGORY_BLOCKED_CUSTOM_DENY;
    } else if (keyword) {
      c = KxDisposition::KEYWORD_BLOCKED;
    } else if (mode == KxPolicyDefs::QUOTA) {
      c = KxDisposition::QUOTA_USER_BLOCKED;
    } else if (mode == KxPolicyDefs::CONTINUE) {
      c = KxDisposition::CONTINUE_USER_BLOCKED;
    }
    // The unforced response is stored, so the caller still sees which mode applies.
    Decide(category, response, disposition, true, c);
    return true;
  }
  // Keywords without the flag returned at the top, so this one must be blocked although its mode
  // is PERMIT.
  if (keyword) {
    Decide(category, forced, disposition, true, KxDisposition::KEYWORD_BLOCKED);
    return true;
  }
  // From here on the request passes and only the reported code is chosen. FILE_TYPE_NOT_BLOCKED
  // outranks the custom permit, which outranks CATEGORY_NOT_BLOCKED. With two plain PERMIT
  // categories the second finds CATEGORY_NOT_BLOCKED already set and returns, so the first stays
  // reported.
  if (code == KxDisposition::FILE_TYPE_NOT_BLOCKED) return false;
  if (disposition.GetFileType() >= 0) {
    Decide(category, response, disposition, false, KxDisposition::FILE_TYPE_NOT_BLOCKED);
    return false;
  }
  if (code == KxDisposition::CATEGORY_NOT_BLOCKED_CUSTOM_PERMIT) return false;
  if (custom) {
    Decide(category, response, disposition, false, KxDisposition::CATEGORY_NOT_BLOCKED_CUSTOM_PERMIT);
    return false;
  }
  if (code != KxDisposition::FILTERED_AND_PASSED) return false;
  Decide(category, response, disposition, false, KxDisposition::CATEGORY_NOT_BLOCKED);
  return false;
}
