#ifndef CUSTOMDBBUILDER_H
#define CUSTOMDBBUILDER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Writes a custom category database file: administrators' categories, their
// URLs (host, protocol, path prefix) and IPv4 and IPv6 address ranges, in the
// file format the URL-database library loads (magic 0x24012008, CRC-32 from
// byte 10, information, category and host-table elements, then the ranges).
//
// Add* calls collect; BuildDatabase composes and writes the whole file. A
// refused call throws std::invalid_argument and leaves the collected data as
// it was. Not thread-safe: one thread at a time per builder.
class CustomDBBuilder {
 public:
  typedef std::vector<std::uint16_t> Categories;
  // An IPv6 address: its 16 bytes in network order, held in two words.
  typedef std::array<std::uint64_t, 2> IPv6Words;

  // BuildDatabase results.
  enum BuildResult {
    kBuildOk = 0,
    kBuildTooLarge = 1,     // an offset or size would not fit the format's 32 bits
    kBuildWriteFailed = 2,  // the file could not be written (missing directory...)
    kBuildNoMemory = 3,
  };

  // Where a composed file keeps the fields a test may want to change.
  // kNone marks a field the file does not have.
  struct Layout {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t buildVersion = kNone;        // u16 in the information element
    std::size_t ranges = kNone;              // u32 IPv4 range count
    std::size_t ipv6Ranges = kNone;          // u32 IPv6 range count
    std::size_t lastIpv6Range = kNone;       // first byte of the last IPv6 range
    std::size_t firstFilenameCount = kNone;  // u32 F of the first host's first protocol block
    std::size_t firstCategoryCount = kNone;  // u16 C of that block's first file-name entry
  };

  // `path` is the file BuildDatabase writes. The flag and the log settings
  // are kept but change nothing: the builder logs nothing and reports every
  // refusal by an exception.
  CustomDBBuilder(std::string path, bool flag, std::string logFile, std::string logLevel);
  ~CustomDBBuilder();
  CustomDBBuilder(const CustomDBBuilder&) = delete;
  CustomDBBuilder& operator=(const CustomDBBuilder&) = delete;

  // A custom category (number 1899 or more, else std::invalid_argument). The
  // language tag counts by its primary subtag (en, de, ja, fr, it, zh; any
  // other is English). Adding a number again adds only languages it lacks;
  // its parent and existing texts stay. Returns 0.
  int AddCategory(std::uint16_t id, const std::string& lang, const std::string& name,
                  const std::string& description, std::uint16_t parentId);

  // "http://", "https://" or "ftp://", a host (a ":port" after it is
  // dropped) and an optional path; anything else is std::invalid_argument.
  // The host is stored as given (it must be in the letter case of the URLs
  // looked up). The same host, protocol and path again (the path compared
  // ignoring A-Z case) adds its new categories to the entry. Returns 0.
  int AddURL(const std::string& url, const Categories& categories);

  // Inclusive range; addresses in network byte order. A first address
  // above the last is std::invalid_argument. Returns 0.
  int AddIPv4Range(std::uint32_t first, std::uint32_t last, const Categories& categories);
  int AddIPv6Range(const IPv6Words& first, const IPv6Words& last, const Categories& categories);

  // Composes the file and writes it atomically (mode 0644): either the whole
  // file appears or nothing is left. Returns a BuildResult.
  int BuildDatabase();

  // The file's bytes as BuildDatabase would write them now; the identifier
  // and timestamp are the time in seconds read through kstr::Clock. Throws
  // std::length_error when the data does not fit the format.
  std::string Compose(Layout* layout = nullptr) const;

  // Host buckets of the next files; 0 (the default) lets the builder choose.
  void SetBucketCount(std::uint32_t count) { m_bucketCount = count; }

  // The host hash: h = h * 65599 + byte over the bytes, low 31 bits.
  static std::uint32_t HostHash(std::string_view host);
  // Recomputes the CRC field of composed file bytes (after a change).
  static void StampCrc(std::string& file);

 private:
  struct Description {
    std::uint16_t language;
    std::string name, text;
  };
  struct Category {
    std::uint16_t id, parent;
    std::vector<Description> descriptions;
  };
  struct Filename {
    std::string stored;  // escaped as written to the file
    Categories categories;
  };
  // The reader's order of file names: bytes compared as signed values, a
  // prefix first.
  struct SignedLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  // Keyed by the name as the reader sees it after unescaping.
  typedef std::map<std::string, Filename, SignedLess> Slot;
  struct V4Range {
    std::uint32_t first, last;  // host order
    Categories categories;
  };
  struct V6Range {
    std::array<unsigned char, 16> first, last;
    Categories categories;
  };

  std::uint32_t ChooseBucketCount() const;

  std::string m_path;
  bool m_flag;
  std::string m_logFile, m_logLevel;
  std::uint32_t m_bucketCount = 0;
  std::vector<Category> m_categories;  // in the order first added
  std::map<std::string, std::array<Slot, 3>> m_hosts;  // slots HTTP, HTTPS, FTP
  std::vector<V4Range> m_v4;
  std::vector<V6Range> m_v6;
};

#endif
