#include "host/resources.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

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
#include <unistd.h>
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

namespace {

constexpr uint64_t SATURATED = ~uint64_t(0);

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

uint64_t bytes(std::initializer_list<uint64_t> factors) {
  uint64_t p = 1;
  for (uint64_t f : factors) p = times(p, f);
  return p;
}

void requireMemory(const char* who, const std::vector<MemoryPart>& parts) {
  const uint64_t available = physicalMemory();
  if (available == 0) return;
  auto bytesOf = [](const MemoryPart& part) { return times(part.bytes, part.output ? OUTPUT_COPIES : 1); };
  uint64_t total = 0;
  for (const MemoryPart& part : parts) {
    const uint64_t b = bytesOf(part);
    total = (b > SATURATED - total) ? SATURATED : total + b;
  }
  if (total <= available) return;
  std::string detail;
  for (const MemoryPart& part : parts) {
    const uint64_t b = bytesOf(part);
    if (b < total / 1000) continue;  // too small to matter
    detail += (detail.empty() ? "" : ", ") + size(b) + " for " + part.what;
    if (part.output && OUTPUT_COPIES > 1) detail += " (twice: the host copies outputs as the call returns)";
  }
  const std::string message = std::string(who) + " needs " + size(total) + " of memory at once (" + detail +
                              "), more than the " + size(available) + " of this machine";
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

bool interruptPending() {
#if defined(HAVE_OCTAVE)
  // Octave's own check: it handles the signals caught since the last one and
  // throws when the user interrupted; the interrupt is then being handled.
  try {
    octave_quit();
  } catch (const octave::interrupt_exception&) {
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
  mexErrMsgIdAndTxt(INTERRUPTED_ID, "%s", "interrupted by the user (Ctrl-C); the call was stopped");
  std::abort();  // not reached
}

}  // namespace host
