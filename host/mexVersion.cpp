#include "host/entry.h"

// The interface version every module reports to the host.
DT_MEX_EXPORT const char* mexVersion(void) { return "MATLAB R14 native"; }
