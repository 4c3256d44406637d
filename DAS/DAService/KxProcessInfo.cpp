/*
 * Figures about the running process come from a "ps" child read through a pipe and are cached in
 * the object. Each getter first calls UpdateQueryData, which returns early while the cache is
 * fresh, and then reads its field under the same lock. ConvertToSeconds turns the elapsed-time
 * text into a number. The free function at the end is independent of the class and its cache, and
 * reads /proc directly.
 */
#include "KxProcessInfo.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Clock.h"

namespace {

unsigned long LeadingNumber(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 10); }

}  // namespace

KxProcessInfo::KxProcessInfo(int minQueryTimeInterval)
    : m_lastQueryTime(kstr::Clock::Time()), m_minQueryTimeInterval(minQueryTimeInterval) {}

KxProcessInfo::~KxProcessInfo() = default;

std::size_t KxProcessInfo::GetProcessMemUsage() {
  // UpdateQueryData takes m_lock itself, so it is called before the lock here.
  UpdateQueryData();
  std::lock_guard<KxCriticalSection> lock(m_lock);
  return m_processMemUsage;
}

double KxProcessInfo::GetProcessCPUUsage() {
  UpdateQueryData();
  std::lock_guard<KxCriticalSection> lock(m_lock);
  return m_processCPUUsage;
}

std::time_t KxProcessInfo::GetElapsedTime() {
  UpdateQueryData();
  std::lock_guard<KxCriticalSection> lock(m_lock);
  return m_elapsedTime;
}

std::string KxProcessInfo::GetCommand() const {
  // The column order must match the fscanf in UpdateQueryData, which also expects the header row.
  return "ps -o rss -o pcpu -o etime -p " + std::to_string(::getpid()) + " 2>/dev/null";
}

void KxProcessInfo::UpdateQueryData() {
  std::lock_guard<KxCriticalSection> lock(m_lock);
  std::time_t now = kstr::Clock::Time();
  // The comparison includes equality: with an interval of 1, a call one second later still gets
  // the old figures and one two seconds later refreshes.
  if (now - m_lastQueryTime <= m_minQueryTimeInterval) return;
  int rss = 0;
  float cpu = 0;
  char elapsed[64] = "";
  if (std::FILE* pipe = ::popen(GetCommand().c_str(), "r")) {
    char header[3][64];
    int fields = std::fscanf(pipe, "%63s %63s %63s %d %f %63s", header[0], header[1], header[2], &rss, &cpu, elapsed);
    ::pclose(pipe);
    // The three header words count as fields, so rss is the fourth; an end of input gives a
    // negative count and clears all three figures.
    if (fields < 4) rss = 0;
    if (fields < 5) cpu = 0;
    if (fields < 6) elapsed[0] = '\0';
  }
  m_processMemUsage = rss < 0 ? 0 : static_cast<std::size_t>(rss);
  m_processCPUUsage = cpu;
  m_elapsedTime = static_cast<std::time_t>(ConvertToSeconds(elapsed));
  // The time moves on even when "ps" gave nothing, so a failing command is not retried before the
  // interval has passed.
  m_lastQueryTime = now;
}

// Parts are cut off from the right: "2-03:04:05" gives 5 seconds, 4 minutes, then "2-03" splits
// into 3 hours and 2 days, 183845 in total.
unsigned long KxProcessInfo::ConvertToSeconds(const std::string& text) {
  std::string rest = text;
  std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return LeadingNumber(rest);
  unsigned long seconds = LeadingNumber(rest.substr(colon + 1));
  rest.erase(colon);
  colon = rest.rfind(':');
  if (colon == std::string::npos) return seconds + 60 * LeadingNumber(rest);
  unsigned long minutes = LeadingNumber(rest.substr(colon + 1));
  rest.erase(colon);
  std::size_t dash = rest.rfind('-');
  if (dash == std::string::npos) return seconds + 60 * minutes + 3600 * LeadingNumber(rest);
  unsigned long hours = LeadingNumber(rest.substr(dash + 1));
  unsigned long days = LeadingNumber(rest.substr(0, dash));
  return seconds + 60 * minutes + 3600 * hours + 86400 * days;
}

int GetProcessMemUsage(int& memUsage) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/statm", static_cast<int>(::getpid()));
  std::FILE* file = std::fopen(path, "r");
  if (!file) {
    std::perror("open");
    return -1;
  }
  char line[256] = "";
  bool got = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  unsigned pages = 0;
  if (got) std::sscanf(line, "%u", &pages);
  // The product is formed in 64 bits so that large sizes don't wrap; 2560 pages of 4096 bytes
  // shift down to 10 MiB.
  std::uint64_t bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  memUsage = static_cast<int>(bytes >> 20);
  return 0;
}
