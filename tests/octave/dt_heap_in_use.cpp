// dt_heap_in_use(): the bytes the C allocator has handed out and not had
// back (glibc's mallinfo2), for the leak test. Built by test_leaks.
#include <malloc.h>

#include "mex.h"

extern "C" void mexFunction(int, mxArray* plhs[], int, const mxArray*[]) {
  const struct mallinfo2 m = mallinfo2();
  plhs[0] = mxCreateDoubleScalar(double(m.uordblks + m.hblkhd));
}
