#ifndef KXWKSTANETWORKSURFER_H
#define KXWKSTANETWORKSURFER_H

#include <cstdint>
#include <ostream>

#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

class KxBStream;
class KxQuotaData;

// Quota session of one workstation address: the minutes charged today
// against the network quota of the range holding the address and the
// default quota. Minute arithmetic is signed 16-bit.
//
// The configuration is not owned and must outlive the entry. No lock of its
// own: the quota agent calls it under its workstation-table lock. A
// constructed entry registers for inspection; copies (as the table stores
// them) do not.
class KxWkStaNetWorkSurfer : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KxWkStaNetWorkSurfer(const KxInetAddress& address, KxQuotaData& config);
  // The address 0.0.0.0, port 0 (to be filled by load).
  explicit KxWkStaNetWorkSurfer(KxQuotaData& config);
  KxWkStaNetWorkSurfer(const KxWkStaNetWorkSurfer& other);
  KxWkStaNetWorkSurfer& operator=(const KxWkStaNetWorkSurfer& other);
  ~KxWkStaNetWorkSurfer() override;

  // Minutes left under the network quota (-1 none), re-reading the
  // configuration when its key moved on.
  short getWkStaNetTimeRemaining();
  // Minutes left under the default quota (-1 none).
  short getDefaultTimeRemaining();
  // Charge min(interval, left): the minutes charged, 0 when none are left,
  // -1 when that quota does not apply.
  short startWkStaNetQuotaTime();
  short startDefaultQuotaTime();

  // The 24-byte record of the persistence file.
  int save(KxBStream& out);
  // Reads one record (0 and nothing read when `allowance` is 0).
  int load(KxBStream& in, unsigned long allowance);

  void PrintSelf(std::ostream& out, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  short getTimeUsed() const { return m_timeUsed; }
  void setTimeUsed(short minutes) { m_timeUsed = minutes; }
  const KxInetAddress& getIpAddress() const { return m_myIPAddr; }
  std::uint32_t getConfigKey() const { return m_configKey; }
  short getConfigTime() const { return m_configTime; }

  KxInetAddress m_myIPAddr;
  short m_timeUsed = 0;  // minutes charged today

 private:
  short Charge(short configured);

  KxQuotaData* m_myNetWorkConfig;
  std::uint32_t m_configKey = 0;
  short m_configTime = -1;
  kstr::diag::KxLogger m_logger;
  bool m_registered;
};

#endif
