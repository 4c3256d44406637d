/*
 * Collects categories, URLs and address ranges in memory and composes them into one binary
 * database file. The Add methods check their input and throw std::invalid_argument before they
 * change anything, which lets Compose cast lengths to 16 bits without checking again. Compose
 * writes a header, an empty directory, three elements and the address ranges, fills in the
 * directory once the offsets are known and stamps the CRC last. BuildDatabase writes the result to
 * disk and turns exceptions into return codes.
 */
#include "CustomDBBuilder.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "Clock.h"
#include "KxEndian.h"
#include "KxFileSystem.h"
#include "KxLanguages.h"

namespace {

const std::uint32_t kMagic = 0x24012008;
const std::size_t kCrcOffset = 4;
// The CRC covers everything from the directory on; the magic, the CRC itself and the 2-byte
// element count (4 + 4 + 2 bytes) stay outside it.
const std::size_t kCrcFrom = 10;
const std::uint16_t kInfoElement = 512;
const std::uint16_t kCategoryElement = 513;
const std::uint16_t kHostElement = 514;
const std::uint16_t kBuildVersion = 2;
const std::uint16_t kFirstCustomCategory = 1899;
// Protocol numbers of the slots HTTP, HTTPS, FTP.
const std::uint16_t kSlotProtocol[3] = {2, 130, 1};

void Put16(std::string& out, std::uint16_t v) {
  out.resize(out.size() + 2);
  kx_endian::Put16(&out[out.size() - 2], v);
}

void Put32(std::string& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  kx_endian::Put32(&out[out.size() - 4], v);
}

void PutCategories(std::string& out, const CustomDBBuilder::Categories& categories) {
  // The cast would silently cut a longer list, so the callers check the size with RequireShort
  // when categories are added.
  Put16(out, static_cast<std::uint16_t>(categories.size()));
  for (std::uint16_t c : categories) Put16(out, c);
}

// A text with a 2-byte length.
void PutText(std::string& out, const std::string& text) {
  Put16(out, static_cast<std::uint16_t>(text.size()));
  out += text;
}

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("CustomDBBuilder: " + what);
}

void RequireShort(std::size_t size, const char* what) {
  Require(size <= 0xFFFF, std::string(what) + " longer than 65535");
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the part before '-' or '_' counts: "de-AT" gives de, and any "zh" tag gives zh_CN. An
// unknown tag is filed as English.
std::uint16_t LanguageNumber(const std::string& tag) {
  const std::string primary = AsciiLower(tag.substr(0, tag.find_first_of("-_")));
  static const std::pair<const char*, KxLanguages::Type> known[] = {
      {"en", KxLanguages::en}, {"de", KxLanguages::de}, {"ja", KxLanguages::ja},
      {"fr", KxLanguages::fr}, {"it", KxLanguages::it}, {"zh", KxLanguages::zh_CN}};
  for (const auto& k : known) {
    if (primary == k.first) return static_cast<std::uint16_t>(k.second);
  }
  return KxLanguages::en;
}

// '%', '+' and bytes outside printable ASCII become %XX, so that the
// reader's unescaping (which also turns '+' into a space) gives them back.
std::string Escape(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b == '%' || b == '+' || b < 0x20 || b > 0x7E) {
      out += '%';
      // High half first: byte 0xE9 becomes "%E9".
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Appends the categories `from` lacks, keeping the order first met.
void Union(CustomDBBuilder::Categories& into, const CustomDBBuilder::Categories& from) {
  // One bit for each possible number makes the test constant-time. Merging {7, 9, 9} into {5, 7}
  // gives {5, 7, 9}.
  std::bitset<65536> seen;
  for (std::uint16_t c : into) seen.set(c);
  for (std::uint16_t c : from) {
    if (!seen.test(c)) into.push_back(c);
    seen.set(c);
  }
}

bool IsPrime(std::uint32_t n) {
  if (n < 2) return false;
  // Dividing instead of testing d * d <= n avoids overflow near the top of 32 bits. For 29 the
  // loop tries 2 to 5 and stops at 6, since 29 / 6 is 4.
  for (std::uint32_t d = 2; d <= n / d; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

// Copies the bytes as they lie in memory. With words in network byte order, comparing two such
// arrays orders them as addresses.
std::array<unsigned char, 16> Bytes(const CustomDBBuilder::IPv6Words& words) {
  std::array<unsigned char, 16> out;
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}

}  // namespace

CustomDBBuilder::CustomDBBuilder(std::string path, bool flag, std::string logFile, std::string logLevel)
    : m_path(std::move(path)), m_flag(flag), m_logFile(std::move(logFile)), m_logLevel(std::move(logLevel)) {}

CustomDBBuilder::~CustomDBBuilder() = default;

// Compares bytes as signed on every platform, whatever plain char is: 0xC3 counts as -61 and sorts
// before 'a' (97). A prefix sorts before the longer text.
bool CustomDBBuilder::SignedLess::operator()(const std::string& a, const std::string& b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const signed char x = static_cast<signed char>(a[i]);
    const signed char y = static_cast<signed char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::uint32_t CustomDBBuilder::HostHash(std::string_view host) {
  std::uint32_t h = 0;
  // Unsigned arithmetic wraps modulo 2^32 by design, and the cast keeps bytes from 0x80 up
  // positive. "ab" gives 97 * 65599 + 98 = 6363201.
  for (char c : host) h = h * 65599u + static_cast<unsigned char>(c);
  return h & 0x7FFFFFFFu;
}

// The first call for a number fixes its parent; later calls only add a description in a language
// it lacks. A repeat in the same language returns 0 and keeps the first text.
int CustomDBBuilder::AddCategory(std::uint16_t id, const std::string& lang, const std::string& name,
                                 const std::string& description, std::uint16_t parentId) {
  Require(id >= kFirstCustomCategory, "custom category number " + std::to_string(id) + " is below 1899");
  RequireShort(name.size(), "category name");
  RequireShort(description.size(), "category description");
  const std::uint16_t language = LanguageNumber(lang);
  auto it = std::find_if(m_categories.begin(), m_categories.end(), [&](const Category& c) { return c.id == id; });
  if (it == m_categories.end()) {
    m_categories.push_back({id, parentId, {{language, name, description}}});
    return 0;
  }
  for (const Description& d : it->descriptions) {
    if (d.language == language) return 0;
  }
  it->descriptions.push_back({language, name, description});
  return 0;
}

int CustomDBBuilder::AddURL(const std::string& url, const Categories& categories) {
  const std::size_t sep = url.find("://");
  Require(sep != std::string::npos, "URL without a protocol: " + url);
  const std::string scheme = AsciiLower(std::string_view(url).substr(0, sep));
  // The position found here is the slot index, so this order must match kSlotProtocol.
  static const char* const kSchemes[3] = {"http", "https", "ftp"};
  const auto slot = std::find(std::begin(kSchemes), std::end(kSchemes), scheme) - std::begin(kSchemes);
  Require(slot < 3, "URL protocol is not http, https or ftp: " + url);

  const std::size_t hostStart = sep + 3;
  // Without a path find_first_of returns npos; the minimum turns that into the end of the URL, so
  // that the path below comes out empty.
  const std::size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  std::string host = url.substr(hostStart, hostEnd - hostStart);
  // The reader's host has no port; an IPv6 host (several ':') has none here.
  const std::size_t colon = host.find(':');
  // Strips a port only if digits alone follow a single colon: "h:8080" becomes "h", while "h:" and
  // "h:x" stay as they are.
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos && colon + 1 < host.size() &&
      host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    host.resize(colon);
  }
  Require(!host.empty(), "URL without a host: " + url);
  RequireShort(host.size(), "host");

  std::string path = url.substr(hostEnd);
  // Drops just the leading slash; a query or fragment stays part of the name. "/A+b?q" is stored
  // as "A%2Bb?q" and keyed as "a+b?q".
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  std::string stored = Escape(path);
  RequireShort(stored.size(), "escaped path");

  // Keyed as the reader sees the name: unescaped, A-Z lower-cased.
  const std::string key = AsciiLower(path);
  Filename* existing = nullptr;
  auto hostIt = m_hosts.find(host);
  if (hostIt != m_hosts.end()) {
    auto f = hostIt->second[slot].find(key);
    if (f != hostIt->second[slot].end()) existing = &f->second;
  }
  // Merged aside and checked first, so a list that grows too long throws with the old entry intact
  // and no empty host added.
  Categories merged = existing ? existing->categories : Categories();
  Union(merged, categories);
  RequireShort(merged.size(), "category list");
  if (existing) {
    // The name keeps the spelling it was first added with; only the categories change.
    existing->categories = std::move(merged);
  } else {
    m_hosts[host][slot].emplace(key, Filename{std::move(stored), std::move(merged)});
  }
  return 0;
}

int CustomDBBuilder::AddIPv4Range(std::uint32_t first, std::uint32_t last, const Categories& categories) {
  // The arguments come in network byte order; in host order the comparison below is numeric.
  first = ntohl(first);
  last = ntohl(last);
  Require(first <= last, "IPv4 range with its first address after its last");
  RequireShort(categories.size(), "category list");
  m_v4.push_back({first, last, categories});
  return 0;
}

int CustomDBBuilder::AddIPv6Range(const IPv6Words& first, const IPv6Words& last, const Categories& categories) {
  V6Range r{Bytes(first), Bytes(last), categories};
  Require(r.first <= r.last, "IPv6 range with its first address after its last");
  RequireShort(categories.size(), "category list");
  m_v6.push_back(std::move(r));
  return 0;
}

std::uint32_t CustomDBBuilder::ChooseBucketCount() const {
  // A count set beforehand wins over the computed one.
  if (m_bucketCount != 0) return m_bucketCount;
  // About one host per bucket; a prime spreads the multiplicative hash.
  std::uint64_t n = std::max<std::uint64_t>(m_hosts.size(), 1);
  while (n > 1 && !IsPrime(static_cast<std::uint32_t>(n))) ++n;
  return static_cast<std::uint32_t>(n);
}

std::string CustomDBBuilder::Compose(Layout* layout) const {
  Layout where;
  std::string out;
  Put32(out, kMagic);
  Put32(out, 0);  // CRC, stamped last
  Put16(out, 3);
  const std::size_t directory = out.size();
  // Reserves three entries of 10 bytes: a 2-byte id, a 4-byte offset and a 4-byte size. The first
  // element therefore starts at byte 40.
  out.resize(directory + 3 * 10);
  std::size_t starts[4];

  starts[0] = out.size();
  const std::uint32_t now = static_cast<std::uint32_t>(kstr::Clock::Time());
  Put32(out, now);  // identifier: each build gets a new one
  Put32(out, now);  // timestamp
  Put16(out, 0);    // CCF version
  Put16(out, 0);    // CCU version
  where.buildVersion = out.size();
  Put16(out, kBuildVersion);

  starts[1] = out.size();
  // Fits 16 bits: numbers are unique and run from 1899 to 65535, at most 63637 categories.
  Put16(out, static_cast<std::uint16_t>(m_categories.size()));
  for (const Category& c : m_categories) {
    Put16(out, c.id);
    Put16(out, c.parent);
    Put16(out, 0);  // another product's identifier
    Put16(out, 0);  // initial disposition
    Put16(out, 0);  // ordering value
    Put16(out, static_cast<std::uint16_t>(c.descriptions.size()));
    for (const Description& d : c.descriptions) {
      Put16(out, d.language);
      PutText(out, d.name);
      PutText(out, d.text);
    }
  }

  starts[2] = out.size();
  const std::uint32_t buckets = ChooseBucketCount();
  std::vector<std::vector<const std::pair<const std::string, std::array<Slot, 3>>*>> table(buckets);
  // Stores pointers into m_hosts, which stays unchanged while this const method runs.
  for (const auto& host : m_hosts) table[HostHash(host.first) % buckets].push_back(&host);
  Put32(out, buckets);
  for (auto& bucket : table) {
    // The reader bisects a bucket in case-insensitive order.
    std::sort(bucket.begin(), bucket.end(), [](const auto* a, const auto* b) {
      // Names that differ only in case tie on the first member; the exact spelling then decides,
      // so the order is fixed although std::sort is not stable.
      return std::make_pair(AsciiLower(a->first), a->first) < std::make_pair(AsciiLower(b->first), b->first);
    });
    // Written for empty buckets too, so that a bucket's position in the file stays its number.
    Put32(out, static_cast<std::uint32_t>(bucket.size()));
    for (const auto* host : bucket) {
      PutText(out, host->first);
      const std::array<Slot, 3>& slots = host->second;
      // Must count just the slots the loop below writes, or everything after this host would be
      // misread.
      Put16(out, static_cast<std::uint16_t>(std::count_if(slots.begin(), slots.end(),
                                                          [](const Slot& s) { return !s.empty(); })));
      for (int s = 0; s < 3; ++s) {
        if (slots[s].empty()) continue;
        Put16(out, kSlotProtocol[s]);
        // Noted once, for the first slot written; it stays kNone when there are no hosts.
        if (where.firstFilenameCount == Layout::kNone) where.firstFilenameCount = out.size();
        Put32(out, static_cast<std::uint32_t>(slots[s].size()));
        for (const auto& f : slots[s]) {
          PutText(out, f.second.stored);
          if (where.firstCategoryCount == Layout::kNone) where.firstCategoryCount = out.size();
          PutCategories(out, f.second.categories);
        }
      }
    }
  }

  // Closes the host element. The ranges that follow have no directory entry; they begin right
  // where that element ends.
  starts[3] = out.size();
  where.ranges = out.size();
  Put32(out, static_cast<std::uint32_t>(m_v4.size()));
  for (const V4Range& r : m_v4) {
    Put32(out, r.first);
    Put32(out, r.last);
    PutCategories(out, r.categories);
  }
  where.ipv6Ranges = out.size();
  Put32(out, static_cast<std::uint32_t>(m_v6.size()));
  for (const V6Range& r : m_v6) {
    where.lastIpv6Range = out.size();
    out.append(reinterpret_cast<const char*>(r.first.data()), r.first.size());
    out.append(reinterpret_cast<const char*>(r.last.data()), r.last.size());
    PutCategories(out, r.categories);
  }

  // Checked before the offsets are cast to 32 bits below.
  if (out.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("CustomDBBuilder: the database is larger than the format allows");
  }
  const std::uint16_t ids[3] = {kInfoElement, kCategoryElement, kHostElement};
  for (int i = 0; i < 3; ++i) {
    char* entry = &out[directory + 10 * i];
    kx_endian::Put16(entry, ids[i]);
    kx_endian::Put32(entry + 2, static_cast<std::uint32_t>(starts[i]));
    // An element's size is the distance to the next start: the info element runs from 40 to 54, so
    // 14 bytes.
    kx_endian::Put32(entry + 6, static_cast<std::uint32_t>(starts[i + 1] - starts[i]));
  }
  // Has to follow the directory, which the CRC covers; a later change to those bytes needs a new
  // stamp.
  StampCrc(out);
  if (layout) *layout = where;
  return out;
}

void CustomDBBuilder::StampCrc(std::string& file) {
  if (file.size() < kCrcFrom) throw std::length_error("CustomDBBuilder: not a custom database");
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt at a time.
  for (std::size_t at = kCrcFrom; at < file.size();) {
    // Pieces of at most 1 GiB, with the running CRC passed on, give the same result as a single
    // pass.
    const uInt n = static_cast<uInt>(std::min<std::size_t>(file.size() - at, 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(file.data() + at), n);
    at += n;
  }
  kx_endian::Put32(&file[kCrcOffset], static_cast<std::uint32_t>(crc));
}

int CustomDBBuilder::BuildDatabase() {
  try {
    // Compose finishes before the write begins, so a failure while composing leaves an existing
    // file as it was. The specific handlers must stay ahead of std::exception, which would catch
    // their types as well.
    KxFileSystem::WriteFileAtomically(KxPath(m_path), Compose(), 0644);
    return kBuildOk;
  } catch (const std::length_error&) {
    return kBuildTooLarge;
  } catch (const std::bad_alloc&) {
    return kBuildNoMemory;
  } catch (const std::exception&) {
    return kBuildWriteFailed;
  }
}
