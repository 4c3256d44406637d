#ifndef KXDALTURLATTRIBUTES_H
#define KXDALTURLATTRIBUTES_H

#include <cstdint>

// The URL attribute bits reported to an integration partner with a decision.
// A plain value; bits other than the two named ones are kept as set.
class KxDALTUrlAttributes {
 public:
  static constexpr std::uint16_t kRecommendRealTimeContentScanning = 0x0001;
  static constexpr std::uint16_t kTrueFileTypeScanning = 0x0002;

  bool getRecommendRealTimeContentScanning() const { return (m_attributes & kRecommendRealTimeContentScanning) != 0; }
  void setRecommendRealTimeContentScanning(bool on) { Set(kRecommendRealTimeContentScanning, on); }
  bool getTrueFileTypeScanning() const { return (m_attributes & kTrueFileTypeScanning) != 0; }
  void setTrueFileTypeScanning(bool on) { Set(kTrueFileTypeScanning, on); }
  std::uint16_t GetAllDALTUrlAttributes() const { return m_attributes; }
  void SetAllDALTUrlAttributes(std::uint16_t attributes) { m_attributes = attributes; }

 private:
  void Set(std::uint16_t bit, bool on) { m_attributes = on ? (m_attributes | bit) : (m_attributes & ~bit); }

  std::uint16_t m_attributes = 0;
};

#endif
