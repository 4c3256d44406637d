// liburldb's regular-expression wrapper: the first line of the input is a
// pattern (as the database's category lists carry them), the rest a subject.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KxRegEx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string pattern = input.substr(0, nl);
  std::string subject = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  kx_regex_t re{};
  int rc = kx_regcomp(&re, pattern.c_str(), 2);
  if (rc < 0 || rc > KX_REG_INVARG) __builtin_trap();
  char message[128];
  kx_regerror(rc, &re, message, sizeof message);
  if (rc != 0) return 0;
  kx_regmatch_t regs[8];
  kx_re_clean_registers(regs, 7);
  if (kx_regexec(&re, subject.c_str(), 8, regs, 0) == 0) {
    for (const auto& r : regs)
      if (r.rm_so > r.rm_eo || r.rm_eo > (int32_t)subject.size()) __builtin_trap();
  }
  kx_regfree(&re);
  return 0;
}
