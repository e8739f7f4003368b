// What every plug-in entry includes: the host's mex.h, the adapter, and the
// export marker. Only mexFunction and mexVersion leave a module; everything
// else is built with hidden visibility.
#pragma once

#include "host/args.h"
#include "mex.h"

#define DT_MEX_EXPORT extern "C" __attribute__((visibility("default")))
