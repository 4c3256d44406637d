#ifndef KXMASTERDBBUILDER_H
#define KXMASTERDBBUILDER_H

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KxDbByteWriter.h"

namespace kxdbgen {

struct Filename {
  std::string name;
  std::vector<std::uint16_t> categories;
};

// One protocol entry of a site: the service (KxUrl::ServiceType value), the
// site's categories for it and its filename entries.
struct Protocol {
  std::uint16_t service = 2;
  std::vector<std::uint16_t> categories;
  std::vector<Filename> filenames;
};

struct Site {
  std::vector<std::uint32_t> ipv4;                          // first octet most significant
  std::vector<std::array<std::uint8_t, 16>> ipv6;           // network order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // inclusive
  std::vector<std::string> domains, hostnames, tlds;
  std::vector<Protocol> protocols;
};

struct DbInfo {
  std::uint32_t version = 0;
  std::uint32_t previousVersion = 0;
  std::uint16_t year = 0, month = 0, day = 0;
};

struct RTxUInfo {
  std::uint8_t updateType = 0;
  std::uint32_t eventId = 0;
  std::uint32_t reasonId = 0;
};

// Where each site record ended up, for tests.
struct SitePlacement {
  std::uint32_t siteOffset;  // position of the site marker in the file
};

// Writes version-7 master database files for tests and benchmarks: the
// header (magic, CRC-32 of the plaintext from byte 8, directory), the info
// record (256), the real-time-update record (297), raw metadata sections,
// the two site lists (295, 305) and the logical-end marker (261).
//
// Sites are encoded as they are added (memory is about the file's size).
// Filenames are sorted as the reader expects: bytes compared as signed
// values, a prefix first. Not thread-safe.
class KxMasterDbBuilder {
 public:
  void SetInfo(const DbInfo& info);
  void SetRTxUInfo(const RTxUInfo& info);
  // `list` is 295 or 305.
  void AddSite(const Site& site, std::uint16_t list = 295);
  // A metadata section with its bytes as they are to stand in the file.
  void AddSection(std::uint16_t id, const std::string& bytes);
  // Adds section 261 at the end of the data.
  void SetLogicalEof(bool on) { m_logicalEof = on; }
  // Always writes section 305, even with no site in it.
  void SetWriteSecondList(bool on) { m_writeSecondList = on; }

  // The plaintext file; padded with zeros to a multiple of 8 when asked
  // (enciphered files are whole blocks, and the checksum covers the padding).
  std::string Build(bool padToBlocks) const;
  // Builds, enciphers under the configured database key when asked, and
  // writes `path` through a temporary file beside it and a rename.
  void Write(const std::string& path, bool encrypt) const;
  // Writes `bytes` the same way (enciphered ones padded with zeros to whole
  // blocks first).
  static void WriteFile(const std::string& path, std::string bytes, bool encrypt);

  std::uint32_t SiteCount(std::uint16_t list) const;
  // Site offsets in the order the sites were added, per list (valid for the
  // layout Build makes).
  std::vector<std::uint32_t> SiteOffsets(std::uint16_t list) const;

  // Encodes one site record; returns the offset of its site marker within
  // `out`.
  static std::size_t EncodeSite(KxDbByteWriter& out, const Site& site);
  // The reader's filename order.
  static bool FilenameLess(const std::string& a, const std::string& b);

 private:
  struct Section {
    std::uint16_t id;
    std::string bytes;
  };
  struct SiteList {
    std::uint32_t count = 0;
    KxDbByteWriter body;
    std::vector<std::uint32_t> markerOffsets;  // within body
  };
  std::vector<Section> Sections() const;
  const SiteList& List(std::uint16_t list) const;

  bool m_hasInfo = false;
  DbInfo m_info;
  bool m_hasRTxU = false;
  RTxUInfo m_rtxu;
  std::vector<Section> m_raw;
  SiteList m_list70, m_list71;
  bool m_logicalEof = false;
  bool m_writeSecondList = false;
};

}  // namespace kxdbgen

#endif
