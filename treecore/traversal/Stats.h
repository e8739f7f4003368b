// What a walk over trees did, summed over its tasks: one record for every
// walk of the library (the dual-tree traversal, the list traversal of the
// series method) and the rules run on them. A walk fills the first group;
// a rule adds what its decisions were; fields a walk or rule has no use for
// stay 0.
#pragma once

#include <cstdint>

namespace traversal {

struct Stats {
  // The walk.
  uint64_t visits = 0;     // node pairs the rule was asked about
  uint64_t settled = 0;    // pairs the rule settled
  uint64_t baseCases = 0;  // pairs summed point by point
  uint64_t splits = 0;     // pairs split
  uint64_t forks = 0;      // splits that ran as two tasks
  // How the rules settled pairs.
  uint64_t boundPrunes = 0;   // settled from kernel bounds (or dropped against a lower bound)
  uint64_t farFields = 0;     // by a far-field expansion
  uint64_t locals = 0;        // added to a local expansion from their points
  uint64_t translations = 0;  // whose far field was translated to a local expansion
  uint64_t polynomials = 0;   // Epanechnikov pairs summed exactly from their moments
  uint64_t directPairs = 0;   // point pairs summed directly
  uint64_t floatPairs = 0;    // ... of which in single precision
  uint64_t lowerPairs = 0;    // point pairs summed directly by a lower-bound pass
  uint64_t reusedPairs = 0;   // direct pairs whose sums a later pass took from a lower-bound pass

  void add(const Stats& o) {
    visits += o.visits;
    settled += o.settled;
    baseCases += o.baseCases;
    splits += o.splits;
    forks += o.forks;
    boundPrunes += o.boundPrunes;
    farFields += o.farFields;
    locals += o.locals;
    translations += o.translations;
    polynomials += o.polynomials;
    directPairs += o.directPairs;
    floatPairs += o.floatPairs;
    lowerPairs += o.lowerPairs;
    reusedPairs += o.reusedPairs;
  }
};

}  // namespace traversal
