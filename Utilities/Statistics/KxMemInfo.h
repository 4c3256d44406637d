#ifndef KXMEMINFO_H
#define KXMEMINFO_H

#include <cstdint>
#include <ctime>
#include <string>

typedef struct tagMemInfo {
  std::uint32_t PctPhysicalUsed = 0;
  std::uint64_t TotalPhysical = 0;
  std::uint64_t AvailPhysical = 0;  // buffers and page cache count as free
  std::uint64_t TotalVirtual = 0;   // swap
  std::uint64_t AvailVirtual = 0;
} KXMEMINFO;

typedef struct tagMemHeapInfo {
  unsigned long Available = 0;
  unsigned long InUse = 0;
} KXMEMHEAPINFO;

// Physical and swap memory of the machine. The per-heap calls belong to an
// older cross-platform interface and find no heaps on Linux. Holds no shared
// state: one object per thread, or the caller's serialisation.
class KxMemInfo {
 public:
  static constexpr int MAX_HEAPS = 32;
  // The kernel's memory statistics file.
  static const char* s_meminfo;

  KxMemInfo() {}

  // sysinfo, plus the buffers and page cache from s_meminfo; without that
  // file PctPhysicalUsed is left as it was.
  void GetGlobalMemoryStatus(KXMEMINFO& info);
  // Bytes of "<number> <unit>": unit kb, mb, gb (any case) or none; another
  // unit gives 0.
  static std::uint64_t ConvertValue(const std::string& number, std::string unit);
  // Buffers plus page cache in bytes from a meminfo file; false when it
  // cannot be read.
  static bool ReadBuffersAndCached(const char* path, std::uint64_t& bytes);

  int RefreshProcessHeaps();
  bool HeapGetFirst(int index, KXMEMHEAPINFO& info);
  bool HeapGetNext(int index, KXMEMHEAPINFO& info);
  bool HeapSummarize(int index, KXMEMHEAPINFO& info);
  bool AllHeapSummarize(KXMEMHEAPINFO& info);

 private:
  unsigned long m_aHeaps[MAX_HEAPS] = {};
  int m_CountHeaps = 0;
  std::time_t m_LastRefresh = 0;
};

#endif
