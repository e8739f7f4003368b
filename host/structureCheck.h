// Shared steps of the structure readers and writers (ballTreeIO.cpp,
// densityIO.cpp). Not for use by entries.
#pragma once

#include <string>

#include "host/structures.h"
#include "treecore/trees/StructureCheck.h"

namespace host {
namespace detail {

// The checked sizes of a structure, read from "D" and "N".
struct Extents {
  uint32_t D = 0, N = 0;
  size_t rows(Extent e) const;
  // For Extent::Bandwidth the caller decides between 2N and 6N.
  size_t cols(Extent e, size_t bandwidthCols) const;
};

// Checks that a is a 1 x 1 structure (or density object) with valid "D" and
// "N" and every field of the table present with its class and size; what is
// "ball tree" or "density" for messages. Returns the extents.
Extents checkFields(const mxArray* a, const Arg& arg, const char* what, const FieldSpec* table, int count,
                    size_t bandwidthCols);

// Ends the call with the message for a problem the library's structure
// check found (nothing when there is none); what is "ball tree" or "density".
void reportProblem(const structure::Problem& problem, const Arg& arg, const char* what);

// Points the view's arrays into the structure's fields (no checks).
void attach(const mxArray* a, BallTree& tree);

// Creates field f of the table in structure s with the class and size that D,
// N (and bandwidthCols) give it, zero-filled; returns its array.
mxArray* createField(mxArray* s, const FieldSpec& f, const Extents& e, size_t bandwidthCols);

}  // namespace detail
}  // namespace host
