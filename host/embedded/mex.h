/* The embedded host's MEX and matrix interface: the operations the plug-ins
 * use, with the names, class numbers and argument forms of MATLAB's own. A
 * plug-in built against this header runs in-process under the test harness
 * (see EmbeddedHost.h); built against a real host's mex.h it runs there. */
#ifndef DENSITYTREES_EMBEDDED_MEX_H
#define DENSITYTREES_EMBEDDED_MEX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;

typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS,
  mxSTRUCT_CLASS,
  mxLOGICAL_CLASS,
  mxCHAR_CLASS,
  mxVOID_CLASS,
  mxDOUBLE_CLASS,
  mxSINGLE_CLASS,
  mxINT8_CLASS,
  mxUINT8_CLASS,
  mxINT16_CLASS,
  mxUINT16_CLASS,
  mxINT32_CLASS,
  mxUINT32_CLASS,
  mxINT64_CLASS,
  mxUINT64_CLASS,
  mxFUNCTION_CLASS
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* Errors end the call: they never return. */
void mexErrMsgTxt(const char* message);
void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
/* Warnings are recorded for the test to read (see EmbeddedHost.h). */
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name);
/* Printed text goes to standard output; mexEvalString serves only
   "fflush(stdout);" (returning 0; 1 for anything else). */
int mexPrintf(const char* format, ...);
int mexEvalString(const char* command);

size_t mxGetM(const mxArray* a);
size_t mxGetN(const mxArray* a);
size_t mxGetNumberOfElements(const mxArray* a);
mwSize mxGetNumberOfDimensions(const mxArray* a);
const mwSize* mxGetDimensions(const mxArray* a);
double* mxGetPr(const mxArray* a);
void* mxGetData(const mxArray* a);
double mxGetScalar(const mxArray* a);
mxClassID mxGetClassID(const mxArray* a);
const char* mxGetClassName(const mxArray* a);

bool mxIsClass(const mxArray* a, const char* name);
bool mxIsDouble(const mxArray* a);
bool mxIsUint32(const mxArray* a);
bool mxIsNumeric(const mxArray* a);
bool mxIsStruct(const mxArray* a);
bool mxIsCell(const mxArray* a);
bool mxIsChar(const mxArray* a);
bool mxIsLogical(const mxArray* a);
bool mxIsComplex(const mxArray* a);
bool mxIsSparse(const mxArray* a);
bool mxIsEmpty(const mxArray* a);

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID cls, mxComplexity complexity);
mxArray* mxCreateDoubleScalar(double value);
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** names);
mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
mxArray* mxCreateString(const char* text);
/* Copies a char array's characters (at most buflen - 1) and a terminating NUL;
   returns 0 when all fitted, 1 when truncated or a is not a char array. */
int mxGetString(const mxArray* a, char* buf, mwSize buflen);
void mxDestroyArray(mxArray* a);

int mxGetNumberOfFields(const mxArray* a);
const char* mxGetFieldNameByNumber(const mxArray* a, int number);
mxArray* mxGetField(const mxArray* a, mwIndex index, const char* name);
void mxSetField(mxArray* a, mwIndex index, const char* name, mxArray* value);
int mxAddField(mxArray* a, const char* name);
mxArray* mxGetCell(const mxArray* a, mwIndex index);
void mxSetCell(mxArray* a, mwIndex index, mxArray* value);

/* The interrupt (Ctrl-C) state, named as in MATLAB's libut: a test sets it
   through EmbeddedHost.h. Reading it does not clear it; setting it to false
   does. */
bool utIsInterruptPending(void);
bool utSetInterruptPending(bool pending);

void* mxMalloc(size_t n);
void* mxCalloc(size_t n, size_t size);
void mxFree(void* p);

#ifdef __cplusplus
}
#endif

#endif
