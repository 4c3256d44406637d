#ifndef KXCATEGORYSET_H
#define KXCATEGORYSET_H

#include <cstdint>
#include <unordered_map>

#include "KxBlockResponse.h"
#include "KxLogger.h"
#include "KxStrategy.h"

// A strategy mapping category numbers to block responses. Filled once by
// the policy load or a combination, then only read by any number of threads.
//
// A bandwidth-limited response asks the bandwidth service (one process-wide
// proxy); its failures (KxCommException, also for a non-zero result code)
// leave GetDisposition.
class KxCategorySet : public KxStrategy {
 public:
  typedef std::unordered_map<std::uint16_t, KxBlockResponse> blockResponseMap_t;

  explicit KxCategorySet(const KxWString& name);
  std::uint32_t GetPrecedence() const override { return CATEGORY_SET_PRECEDENCE; }
  // The most decisive category of the request decides.
  void GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl& url,
                      KxDisposition& disposition) const override;
  // Stores a copy for the category, replacing an earlier one; 65535 (no
  // category) is ignored.
  virtual void SetBlockResponse(std::uint16_t categoryNumber, const KxBlockResponse& response);
  // Applies one category with its response to `disposition`; true when it
  // blocked (with any blocking mode).
  virtual bool CheckCategoryAndResponse(const cKXCategory& category, const KxBlockResponse& response,
                                        KxDisposition& disposition) const;
  // The category search; `fileTypeEnabled` is set when a response examined
  // blocks some file type.
  void FindBestCategory(const std::vector<cKXCategory>& categories, KxDisposition& disposition,
                        bool& fileTypeEnabled) const;
  // The stored response, or the shared neutral response on a miss.
  const KxBlockResponse& GetBlockResponse(std::uint16_t categoryNumber) const;
  void SetTrueFileType(bool on) { m_trueFileType = on; }

  // Releases the process-wide bandwidth proxy; the next use binds anew
  // (tests, when the service behind it changes). Not while lookups run.
  static void CloseBandwidthService();

 private:
  std::string CategoryName(const cKXCategory& category) const;
  bool BandwidthBlocks(const cKXCategory& category, const KxBlockResponse& response,
                       KxDisposition& disposition) const;

  blockResponseMap_t m_responses;
  bool m_trueFileType = false;
  kstr::diag::KxLogger m_logger;
};

#endif
