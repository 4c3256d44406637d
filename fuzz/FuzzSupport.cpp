#include "FuzzSupport.h"

#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

extern "C" {
// Sanitizer runtime interface (GCC ships no header for the hooks).
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
void __sanitizer_print_stack_trace();
int __real_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
}

namespace {

std::atomic<std::size_t> g_allocationLimit{0};  // 0: no input running

void OnMalloc(const volatile void*, std::size_t size) {
  const std::size_t limit = g_allocationLimit.load(std::memory_order_relaxed);
  if (limit == 0 || size <= limit) return;
  g_allocationLimit = 0;
  char line[160];
  int n = std::snprintf(line, sizeof line, "==kxfuzz== allocation of %zu bytes exceeds the input's budget of %zu\n",
                        size, limit);
  (void)!write(2, line, n > 0 ? static_cast<std::size_t>(n) : 0);
  __sanitizer_print_stack_trace();
  abort();
}

void OnFree(const volatile void*) {}

struct HookInstaller {
  HookInstaller() { __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree); }
} g_hooks;

}  // namespace

// Every call of the target (from libFuzzer or the replay) comes through here:
// the link wraps LLVMFuzzerTestOneInput.
extern "C" int __wrap_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_allocationLimit = kxfuzz::kFixedBytes + kxfuzz::kBytesPerInputByte * size;
  const int rc = __real_LLVMFuzzerTestOneInput(data, size);
  g_allocationLimit = 0;
  return rc;
}

// Numeric host texts only: a name is "not found" without asking anyone.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  struct addrinfo numeric {};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  return real(node, service, &numeric, res);
}

namespace kxfuzz {

const std::string& ScratchDir() {
  struct Dir {
    std::string path;
    Dir() {
      // A memory file system where there is one: the parsers are fuzzed, not
      // the disk, and fsync or a file's creation there costs microseconds.
      std::string pattern = (access("/dev/shm", W_OK | X_OK) == 0 ? std::string("/dev/shm")
                                                                  : std::filesystem::temp_directory_path().string()) +
                            "/kxfuzz.XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("kxfuzz: no scratch directory");
      path = pattern;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

void EnterScratchDir() {
  static const bool entered = chdir(ScratchDir().c_str()) == 0;
  Check(entered, "cannot enter the scratch directory");
}

InputFile::InputFile(const std::uint8_t* data, std::size_t size, const std::string& name)
    : m_path(ScratchDir() + "/" + name) {
  FILE* f = std::fopen(m_path.c_str(), "wb");
  Check(f != nullptr, "cannot write the input file");
  Check(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write the input file");
  std::fclose(f);
}

InputFile::~InputFile() { unlink(m_path.c_str()); }

void Fail(const char* what) {
  std::fprintf(stderr, "==kxfuzz== %s\n", what);
  __sanitizer_print_stack_trace();
  abort();
}

}  // namespace kxfuzz
