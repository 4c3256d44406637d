/*
 * Fills a memory report from sysinfo, then counts the buffers and page cache found in the meminfo
 * file as available. GetGlobalMemoryStatus drives this: ReadBuffersAndCached picks the two lines
 * out of the file and ConvertValue turns each number and unit into bytes. The heap calls all work
 * from m_CountHeaps, which stays 0, so a summary gives zeros and a lookup gives false.
 */
#include "KxMemInfo.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "Clock.h"

const char* KxMemInfo::s_meminfo = "/proc/meminfo";

std::uint64_t KxMemInfo::ConvertValue(const std::string& number, std::string unit) {
  // Text without leading digits parses as 0, so "x" with "kb" gives 0; "2048" with "kB" gives 2048
  // * 1024 = 2097152.
  const long long value = std::strtoll(number.c_str(), nullptr, 10);
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::uint64_t factor = 0;
  if (unit == "kb") {
    factor = 1024;
  } else if (unit == "mb") {
    factor = 1048576;
  } else if (unit == "gb") {
    factor = 1073741824;
  } else if (unit.empty()) {
    factor = 1;
  }
  return static_cast<std::uint64_t>(value) * factor;
}

bool KxMemInfo::ReadBuffersAndCached(const char* path, std::uint64_t& bytes) {
  bytes = 0;
  std::ifstream in(path);
  if (!in) return false;
  std::uint64_t buffers = 0, cached = 0;
  bool haveBuffers = false, haveCached = false;
  std::string line;
  // Stops once both lines are found. A line that is absent counts as 0 bytes, and the result is
  // still true.
  while (!(haveBuffers && haveCached) && std::getline(in, line)) {
    std::replace(line.begin(), line.end(), '\t', ' ');
    std::istringstream words(line);
    std::vector<std::string> pieces;
    for (std::string w; words >> w;) pieces.push_back(w);
    if (pieces.empty()) continue;
    const std::string number = pieces.size() > 1 ? pieces[1] : "";
    const std::string unit = pieces.size() > 2 ? pieces[2] : "";
    // The whole first word is compared, so "SwapCached:" is not taken for "Cached:".
    if (pieces[0] == "Buffers:") {
      buffers = ConvertValue(number, unit);
      haveBuffers = true;
    } else if (pieces[0] == "Cached:") {
      cached = ConvertValue(number, unit);
      haveCached = true;
    }
  }
  bytes = buffers + cached;
  return true;
}

void KxMemInfo::GetGlobalMemoryStatus(KXMEMINFO& info) {
  struct sysinfo si;
  // The counts are in units of mem_unit bytes. On failure the caller's values stay as they were.
  if (sysinfo(&si) == 0) {
    const std::uint64_t unit = si.mem_unit;
    info.TotalPhysical = si.totalram * unit;
    info.AvailPhysical = si.freeram * unit;
    info.TotalVirtual = si.totalswap * unit;
    info.AvailVirtual = si.freeswap * unit;
  }
  std::uint64_t cache = 0;
  if (!ReadBuffersAndCached(s_meminfo, cache)) return;
  info.AvailPhysical += cache;
  if (info.TotalPhysical != 0) {
    // The comparison keeps the unsigned difference from wrapping should the sum pass the total.
    // With 1000 in total and 250 available, 750 * 100 / 1000 gives 75.
    const std::uint64_t used = info.TotalPhysical > info.AvailPhysical ? info.TotalPhysical - info.AvailPhysical : 0;
    info.PctPhysicalUsed = static_cast<std::uint32_t>(used * 100 / info.TotalPhysical);
  }
}

int KxMemInfo::RefreshProcessHeaps() {
  m_CountHeaps = 0;
  m_LastRefresh = kstr::Clock::Time();
  return 0;
}

bool KxMemInfo::HeapGetFirst(int index, KXMEMHEAPINFO& info) {
  if (index >= 0 && index < m_CountHeaps) {
    info.Available = 0;
    info.InUse = 0;
  }
  return false;
}

bool KxMemInfo::HeapGetNext(int, KXMEMHEAPINFO&) { return false; }

bool KxMemInfo::HeapSummarize(int, KXMEMHEAPINFO&) { return false; }

bool KxMemInfo::AllHeapSummarize(KXMEMHEAPINFO& info) {
  info.Available = 0;
  info.InUse = 0;
  if (m_CountHeaps < 1) return true;
  for (int i = 0; i < m_CountHeaps; ++i) {
    KXMEMHEAPINFO one;
    if (!HeapGetFirst(i, one)) return false;
    info.Available += one.Available;
    info.InUse += one.InUse;
  }
  return true;
}
