#include "host/resources.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "host/args.h"
#include "mex.h"

#if defined(HAVE_OCTAVE)
#include <octave/quit.h>
#elif defined(MATLAB_MEX_FILE)
// MATLAB's interrupt state, from its libut (not declared by its headers).
extern "C" bool utIsInterruptPending(void);
extern "C" bool utSetInterruptPending(bool);
#endif

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace host {

unsigned threadCount() {
  const parallel::ThreadSetting s = parallel::threadSetting();
  if (s.invalid) {
    // Each such value is reported once for the life of the module, however
    // many calls meet it.
    static std::set<std::string> reported;
    if (reported.insert(s.text).second)
      mexWarnMsgIdAndTxt(THREADS_ID,
                         "DENSITYTREES_THREADS is \"%s\", which is not a positive integer; it is ignored and "
                         "calls use up to %u threads (the hardware concurrency)",
                         s.text.c_str(), s.threads);
  }
  return s.threads;
}

uint64_t physicalMemory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? uint64_t(status.ullTotalPhys) : 0;
#elif defined(__APPLE__)
  int64_t bytes = 0;
  size_t size = sizeof bytes;
  return sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) == 0 ? uint64_t(bytes) : 0;
#else
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  return (pages > 0 && pageSize > 0) ? uint64_t(pages) * uint64_t(pageSize) : 0;
#endif
}

#if defined(__linux__)
namespace {

// The first number after `key` on a line of a file that starts with it
// ("MemAvailable:" in /proc/meminfo, "inactive_file" in memory.stat); false
// when there is none.
bool readKey(const std::string& path, const std::string& key, uint64_t& value) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) {
      std::istringstream rest(line.substr(key.size()));
      return static_cast<bool>(rest >> value);
    }
  return false;
}

// The number a cgroup file holds; false for "max" (no limit) or no file.
bool readNumber(const std::string& path, uint64_t& value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> value);
}

// What the process's memory cgroup still allows: its limit less what it
// holds, not counting the page cache it could give back (its inactive file
// pages). Version 2 ("0::/path") or version 1 (the "memory" controller);
// where the process's own path is not visible (a container's namespace), the
// mount's root is the process's group. SATURATED_BYTES when no limit is set.
uint64_t cgroupRemaining() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    if (!v2 && controllers.find("memory") == std::string::npos) continue;
    const std::string mount = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    const char* limitFile = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usageFile = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    const char* cacheKey = v2 ? "inactive_file " : "total_inactive_file ";
    for (const std::string& dir : {mount + path, mount}) {
      uint64_t limit = 0, usage = 0, cache = 0;
      if (!readNumber(dir + limitFile, limit)) continue;
      if (!readNumber(dir + usageFile, usage)) usage = 0;
      if (!readKey(dir + "/memory.stat", cacheKey, cache) || cache > usage) cache = 0;
      usage -= cache;
      return limit > usage ? limit - usage : 0;
    }
  }
  return SATURATED_BYTES;
}

}  // namespace
#endif

MemoryLimit availableMemory() {
  const uint64_t physical = physicalMemory();
  MemoryLimit least{physical > 0 ? physical : SATURATED_BYTES, "of this machine"};
#if defined(__linux__)
  uint64_t kB = 0;
  if (readKey("/proc/meminfo", "MemAvailable:", kB) && kB < least.bytes / 1024)
    least = {kB * 1024, "available on this machine"};
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    // The address space the process already maps counts against the limit.
    uint64_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
    const uint64_t mapped = pages * uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t left = uint64_t(as.rlim_cur) > mapped ? uint64_t(as.rlim_cur) - mapped : 0;
    if (left < least.bytes) least = {left, "left to this process by its address-space limit (ulimit -v)"};
  }
  const uint64_t group = cgroupRemaining();
  if (group < least.bytes) least = {group, "left to this process by its control group's memory limit"};
#endif
  return least;
}

namespace {

constexpr uint64_t SATURATED = SATURATED_BYTES;
// Requests up to this size are never refused up front.
constexpr uint64_t SMALL_REQUEST = uint64_t(64) << 20;

// Dividing first detects the overflow without performing it; b is tested because a zero divisor is
// undefined.
uint64_t times(uint64_t a, uint64_t b) { return (b != 0 && a > SATURATED / b) ? SATURATED : a * b; }

std::string size(uint64_t bytes) {
  char text[48];
  if (bytes == SATURATED)
    std::snprintf(text, sizeof text, "more than 2^64 bytes");
  else if (bytes >= 1000000000u)
    std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
  else
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  return text;
}

}  // namespace

// An empty list gives 1, and a zero factor gives 0 even after the product has saturated.
uint64_t bytes(std::initializer_list<uint64_t> factors) {
  uint64_t p = 1;
  for (uint64_t f : factors) p = times(p, f);
  return p;
}

void requireMemory(const char* who, const std::vector<MemoryPart>& parts) {
  auto bytesOf = [](const MemoryPart& part) { return times(part.bytes, part.output ? OUTPUT_COPIES : 1); };
  uint64_t total = 0;
  for (const MemoryPart& part : parts) {
    const uint64_t b = bytesOf(part);
    total = (b > SATURATED - total) ? SATURATED : total + b;
  }
  // Small calls (every build of an ordinary density) are not worth the
  // reading of the system's files.
  if (total <= SMALL_REQUEST) return;
  const MemoryLimit available = availableMemory();
  if (total <= available.bytes) return;
  std::string detail;
  for (const MemoryPart& part : parts) {
    const uint64_t b = bytesOf(part);
    if (b < total / 1000) continue;  // too small to matter
    detail += (detail.empty() ? "" : ", ") + size(b) + " for " + part.what;
    if (part.output && OUTPUT_COPIES > 1) detail += " (twice: the host copies outputs as the call returns)";
  }
  const std::string message = std::string(who) + " needs " + size(total) + " of memory at once (" + detail +
                              "), more than the " + size(available.bytes) + " " + available.what;
  mexErrMsgIdAndTxt(OUT_OF_MEMORY_ID, "%s", message.c_str());
  std::abort();  // not reached
}

mxArray* createOutput(size_t m, size_t n, mxClassID cls) {
  const size_t element = cls == mxUINT32_CLASS ? 4 : 8;
  if (n == 0 || m < HOST_ZEROS_BYTES / element / n)
    return cls == mxUINT32_CLASS ? mxCreateNumericMatrix(mwSize(m), mwSize(n), mxUINT32_CLASS, mxREAL)
                                 : mxCreateDoubleMatrix(mwSize(m), mwSize(n), mxREAL);
  mxArray* in[3] = {mxCreateDoubleScalar(double(m)), mxCreateDoubleScalar(double(n)),
                    mxCreateString(cls == mxUINT32_CLASS ? "uint32" : "double")};
  mxArray* out[1] = {nullptr};
  mexCallMATLAB(1, out, 3, in, "zeros");
  for (mxArray* a : in) mxDestroyArray(a);
  // The host's "zeros" answers what it answers: check it is what was asked.
  mxArray* z = out[0];
  if (!isRealFullMatrix(z, cls) || mxGetM(z) != m || mxGetN(z) != n)
    badInput(std::string("the host's \"zeros\" returned ") + describeArray(z) + " where a " +
             std::to_string(m) + " x " + std::to_string(n) + (cls == mxUINT32_CLASS ? " uint32" : " double") +
             " array was expected");
  return z;
}

#if defined(HAVE_OCTAVE)
namespace {
// What Octave's check threw other than an interrupt (its exit on SIGTERM or
// SIGHUP, say): kept until the call's threads have stopped and raised then
// on the calling thread by interrupted(), since it must not unwind through
// a split whose workers still run.
std::exception_ptr pendingHostException;
}  // namespace
#endif

mxArray* createUnset(size_t m, size_t n) {
#if defined(HAVE_OCTAVE) || defined(MATLAB_MEX_FILE)
  mxArray* a = mxCreateDoubleMatrix(0, 0, mxREAL);
  mxFree(mxGetPr(a));
  mxSetPr(a, static_cast<double*>(mxMalloc(std::max<size_t>(1, m * n) * sizeof(double))));
  mxSetM(a, mwSize(m));
  mxSetN(a, mwSize(n));
  return a;
#else
  return mxCreateDoubleMatrix(mwSize(m), mwSize(n), mxREAL);
#endif
}

bool interruptPending() {
#if defined(HAVE_OCTAVE)
  // Octave's own check: it handles the signals caught since the last one and
  // throws when the user interrupted; the interrupt is then being handled.
  if (pendingHostException) return true;
  try {
    octave_quit();
  } catch (const octave::interrupt_exception&) {
    return true;
  } catch (...) {
    pendingHostException = std::current_exception();
    return true;
  }
  return octave_interrupt_state > 0;
#else
  // MATLAB's libut, or the embedded host's stand-in of the same name.
  if (!utIsInterruptPending()) return false;
  utSetInterruptPending(false);
  return true;
#endif
}

void interrupted() {
#if defined(HAVE_OCTAVE)
  if (pendingHostException) std::rethrow_exception(std::exchange(pendingHostException, nullptr));
#endif
  mexErrMsgIdAndTxt(INTERRUPTED_ID, "%s", "interrupted by the user (Ctrl-C); the call was stopped");
  std::abort();  // not reached
}

}  // namespace host
