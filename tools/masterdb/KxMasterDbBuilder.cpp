/*
 * Encodes sites into two growing bodies as they are added; Build then puts the header, the
 * directory and the other sections around them. Sections() settles the order but leaves the site
 * lists' bytes empty, and Build and SiteOffsets fetch those by id. Both work out offsets by the
 * same sums, so a change to the layout has to be made in both. The checksum is taken from the
 * finished plaintext, and enciphering follows in WriteFile.
 */
#include "KxMasterDbBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "KxBlowfishCipher.h"
#include "KxEncryptionKey.h"
#include "KxException.h"
#include "KxFileSystem.h"

namespace kxdbgen {

namespace {

const std::uint32_t kMagic = 0x7AC0BE11;
// The test index build checks these two markers by value, so they must change together.
const std::uint16_t kHostMarker = 0x7AC0;
const std::uint16_t kSiteMarker = 0xBE11;

void CategoryList(KxDbByteWriter& out, const std::vector<std::uint16_t>& categories) {
  out.Compact(static_cast<std::uint32_t>(categories.size()));
  for (std::uint16_t c : categories) out.U16(c);
}

void NameList(KxDbByteWriter& out, const std::vector<std::string>& names) {
  out.Compact(static_cast<std::uint32_t>(names.size()));
  for (const std::string& n : names) out.String(n);
}

}  // namespace

// The casts give the same order whether plain char is signed or not: byte C3 counts as -61 and
// sorts before "a", which is 97.
bool KxMasterDbBuilder::FilenameLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    signed char x = static_cast<signed char>(a[i]);
    signed char y = static_cast<signed char>(b[i]);
    if (x != y) return x < y;
  }
  // With a common start the shorter name goes first, "ab" before "abc". Equal names give false, as
  // std::sort and its kin require.
  return a.size() < b.size();
}

std::size_t KxMasterDbBuilder::EncodeSite(KxDbByteWriter& out, const Site& site) {
  out.U16(kHostMarker);
  out.Compact(static_cast<std::uint32_t>(site.ipv4.size()));
  for (std::uint32_t ip : site.ipv4) out.U32(ip);
  out.Compact(static_cast<std::uint32_t>(site.ipv6.size()));
  for (const auto& ip : site.ipv6) out.Raw(ip.data(), ip.size());
  out.Compact(static_cast<std::uint32_t>(site.ranges.size()));
  for (const auto& r : site.ranges) {
    out.U32(r.first);
    out.U32(r.second);
  }
  NameList(out, site.domains);
  NameList(out, site.hostnames);
  NameList(out, site.tlds);
  // Taken before the marker is written, so it is the marker's own offset, counted from the start
  // of out and not of this record.
  const std::size_t marker = out.Size();
  out.U16(kSiteMarker);

  // The size stands before the data and its own length varies, so the data is built apart and
  // measured first. Each protocol entry below is handled the same way.
  KxDbByteWriter data;
  data.Compact(static_cast<std::uint32_t>(site.protocols.size()));
  std::vector<const Filename*> sorted;
  for (const Protocol& p : site.protocols) {
    KxDbByteWriter entry;
    entry.U16(p.service);
    CategoryList(entry, p.categories);
    sorted.clear();
    for (const Filename& f : p.filenames) sorted.push_back(&f);
    // Pointers are sorted because the site is const, and this saves copying the names. The stable
    // sort keeps entries with equal names in the order they were given.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Filename* a, const Filename* b) { return FilenameLess(a->name, b->name); });
    entry.Compact(static_cast<std::uint32_t>(sorted.size()));
    for (const Filename* f : sorted) {
      entry.String(f->name);
      CategoryList(entry, f->categories);
    }
    data.Compact(static_cast<std::uint32_t>(entry.Size()));
    data.Raw(entry.Bytes());
  }
  // The site section size: the bytes of the site data that follow it.
  out.Compact(static_cast<std::uint32_t>(data.Size()));
  out.Raw(data.Bytes());
  return marker;
}

void KxMasterDbBuilder::SetInfo(const DbInfo& info) {
  m_info = info;
  m_hasInfo = true;
}

void KxMasterDbBuilder::SetRTxUInfo(const RTxUInfo& info) {
  m_rtxu = info;
  m_hasRTxU = true;
}

void KxMasterDbBuilder::AddSite(const Site& site, std::uint16_t list) {
  // Checked here because the choice below would take any other number for 305.
  if (list != 295 && list != 305) throw std::invalid_argument("site lists are 295 and 305");
  SiteList& l = list == 295 ? m_list70 : m_list71;
  // All sites of a list share one body, so the offset returned already counts the sites before
  // this one.
  l.markerOffsets.push_back(static_cast<std::uint32_t>(EncodeSite(l.body, site)));
  ++l.count;
}

void KxMasterDbBuilder::AddSection(std::uint16_t id, const std::string& bytes) { m_raw.push_back({id, bytes}); }

const KxMasterDbBuilder::SiteList& KxMasterDbBuilder::List(std::uint16_t list) const {
  return list == 295 ? m_list70 : m_list71;
}

std::uint32_t KxMasterDbBuilder::SiteCount(std::uint16_t list) const { return List(list).count; }

// The order here is the order in the file: info, real-time record, raw sections as added, then the
// site lists. Records that were not set are left out altogether.
std::vector<KxMasterDbBuilder::Section> KxMasterDbBuilder::Sections() const {
  std::vector<Section> sections;
  if (m_hasInfo) {
    KxDbByteWriter w;
    w.U32(m_info.version);
    w.U32(m_info.previousVersion);
    w.U16(m_info.year);
    w.U16(m_info.month);
    w.U16(m_info.day);
    sections.push_back({256, w.Bytes()});
  }
  if (m_hasRTxU) {
    KxDbByteWriter w;
    w.U8(m_rtxu.updateType);
    w.U32(m_rtxu.eventId);
    w.U32(m_rtxu.reasonId);
    sections.push_back({297, w.Bytes()});
  }
  for (const Section& s : m_raw) sections.push_back(s);
  // Site lists last but for the end marker: their bodies are the big part,
  // and their ids say which is which (the payload is added in Build).
  sections.push_back({295, std::string()});
  // 295 is written even when it is empty; 305 needs a site or the explicit setting.
  if (m_writeSecondList || m_list71.count > 0) sections.push_back({305, std::string()});
  return sections;
}

std::vector<std::uint32_t> KxMasterDbBuilder::SiteOffsets(std::uint16_t list) const {
  std::vector<Section> sections = Sections();
  const std::size_t entries = sections.size() + (m_logicalEof ? 1 : 0);
  // With list 295 as the only section and no end marker, this is 12 + 10 = 22. A first site with
  // no addresses or names has its marker at 8 in the body (2 bytes of host marker and six zero
  // counts), so its offset is 22 + 4 + 8 = 34.
  std::uint64_t offset = 12 + 10 * entries;
  for (const Section& s : sections) {
    if (s.id == list) {
      std::vector<std::uint32_t> out;
      for (std::uint32_t m : List(list).markerOffsets) out.push_back(static_cast<std::uint32_t>(offset + 4 + m));
      return out;
    }
    // The 4 is the site count that Build writes ahead of the body.
    offset += s.id == 295 || s.id == 305 ? 4 + List(s.id).body.Size() : s.bytes.size();
  }
  // Reached for 305 when that list has no section in the file.
  return {};
}

std::string KxMasterDbBuilder::Build(bool padToBlocks) const {
  std::vector<Section> sections = Sections();
  const std::size_t entries = sections.size() + (m_logicalEof ? 1 : 0);
  // The header is three 32-bit fields, and a directory entry takes 10 bytes: a 16-bit id, an
  // offset and a size.
  std::uint64_t total = 12 + 10 * entries;
  for (const Section& s : sections) total += s.id == 295 || s.id == 305 ? 4 + List(s.id).body.Size() : s.bytes.size();
  // The directory holds 32-bit offsets and sizes; after this check the casts below lose nothing.
  if (total > 0xFFFFFFFFu) throw std::length_error("a master database is limited to 4 GiB");

  KxDbByteWriter out;
  // The extra 8 bytes leave room for the padding, which is 7 bytes at most.
  out.Bytes().reserve(static_cast<size_t>(total) + 8);
  out.U32(kMagic);
  out.U32(0);  // checksum, filled in below
  out.U32(static_cast<std::uint32_t>(10 * entries));
  std::uint64_t offset = 12 + 10 * entries;
  for (const Section& s : sections) {
    const std::uint64_t size = s.id == 295 || s.id == 305 ? 4 + List(s.id).body.Size() : s.bytes.size();
    out.U16(s.id);
    out.U32(static_cast<std::uint32_t>(offset));
    out.U32(static_cast<std::uint32_t>(size));
    offset += size;
  }
  // The end marker is a directory entry without a body. Its offset is where the data ends, ahead
  // of any padding.
  if (m_logicalEof) {
    out.U16(261);
    out.U32(static_cast<std::uint32_t>(offset));
    out.U32(0);
  }
  // The bodies must follow in the order of the directory, since the offsets were added up that
  // way.
  for (const Section& s : sections) {
    if (s.id == 295 || s.id == 305) {
      out.U32(List(s.id).count);
      out.Raw(List(s.id).body.Bytes());
    } else {
      out.Raw(s.bytes);
    }
  }
  std::string& bytes = out.Bytes();
  // Rounds up to whole blocks: 21 bytes become 24, and 24 stay 24.
  if (padToBlocks) bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  uLong crc = crc32(0L, Z_NULL, 0);
  // Starts at byte 8 to leave out the magic and the checksum field, so the directory and the
  // padding are covered.
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()) + 8, bytes.size() - 8);
  const std::uint32_t c = static_cast<std::uint32_t>(crc);
  const unsigned char be[4] = {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                               static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  std::memcpy(&bytes[4], be, 4);
  // bytes refers to a member of the local writer, so without the move the whole file would be
  // copied on return.
  return std::move(bytes);
}

// Padding is asked for in Build whenever the file is enciphered; otherwise WriteFile would append
// zeros that the checksum does not cover.
void KxMasterDbBuilder::Write(const std::string& path, bool encrypt) const { WriteFile(path, Build(encrypt), encrypt); }

void KxMasterDbBuilder::WriteFile(const std::string& path, std::string bytes, bool encrypt) {
  if (encrypt) {
    // Changes nothing for bytes from Build, which are padded already, but callers may pass others.
    // The cipher works on 8-byte blocks, in place on this function's own copy.
    bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
    KxEncryptionKey key;
    KxBlowfishCipher cipher(key.GetKey(), key.GetLength());
    cipher.EncryptBuffer(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  }
  try {
    KxFileSystem::WriteFileAtomically(path, bytes, 0644);
  } catch (const KxFileException& e) {
    // Passes the message on as a std::runtime_error, so callers need not know the file system's
    // exception type.
    throw std::runtime_error(e.what());
  }
}

}  // namespace kxdbgen
