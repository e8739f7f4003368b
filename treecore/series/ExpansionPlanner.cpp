#include "treecore/series/ExpansionPlanner.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace series {

double ExpansionPlanner::firstLocalCost(const ExpansionPair& pair) const {
  if (pair.localStarted) return 0.0;
  return double(pair.locationPoints) * f.outputs * double(gs.terms(gs.maxOrder() - f.derivative)) *
         VECTOR_TERM_COST;
}

bool ExpansionPlanner::worthBounding(const ExpansionPair& pair) const {
  const double nd = double(pair.densityPoints), na = double(pair.locationPoints);
  const double costDirect = nd * na * f.direct(D);
  const double firstLocal = firstLocalCost(pair);
  const double oneTerm = TERM_COST + TERM_COST_PER_DIM * D;
  const double leastFF =
      na * f.outputs * (D * VECTOR_POINT_COST + double(gs.terms(f.derivative + 1)) * VECTOR_TERM_COST);
  const double leastL = nd * (D * VECTOR_POINT_COST + SOURCE_TERM_COST) + firstLocal;
  const double leastT = oneTerm + firstLocal + (!pair.momentsKept ? nd * MOMENT_TERM_COST : 0.0);
  return std::min({leastFF, leastL, leastT}) < costDirect;
}

double ExpansionPlanner::farFieldBound(double farGap) const {
  return f.farFactor * gs.cramerFactor() * std::exp(-0.5 * farGap * f.shrink) * f.grow;
}

double ExpansionPlanner::localBound(double localGap, double W) const {
  return f.farFactor * gs.cramerFactor() * std::exp(-0.5 * localGap * f.shrink) * W * f.grow;
}

double ExpansionPlanner::translatedBound(double centres, double W, double densityTail0) const {
  return f.translatedFactor * gs.cramerFactor() * std::exp(-0.5 * centres * f.shrink) * W * densityTail0 *
         f.grow;
}

ExpansionChoice ExpansionPlanner::choose(const ExpansionPair& pair, double farBound, double localBound,
                                         double translatedBound, const double* farTails,
                                         const double* localTails, const double* translatedTails,
                                         double allowed) const {
  const unsigned P = gs.maxOrder(), m = f.derivative, pFar = f.farOrder;
  const double nd = double(pair.densityPoints), na = double(pair.locationPoints);
  const double* mt = farTails;
  const double firstLocal = firstLocalCost(pair);
  const double direct = nd * na * f.direct(D);
  // The cost of each expansion at order p (above m for the local ones): each
  // grows with the order.
  auto farFieldCost = [&](unsigned p) {
    double cost = na * f.outputs * (D * VECTOR_POINT_COST + double(gs.terms(p + m)) * VECTOR_TERM_COST);
    if (!pair.momentsKept) cost += nd * double(gs.terms(p)) * MOMENT_TERM_COST;
    return cost;
  };
  auto localCost = [&](unsigned p) {
    return nd * (D * VECTOR_POINT_COST + double(gs.terms(p)) * SOURCE_TERM_COST) + firstLocal;
  };
  auto translationCost = [&](unsigned p) {
    const double termsA = double(gs.terms(p - m)), termsB = double(gs.terms(p));
    double cost = termsA * termsB * (TERM_COST + TERM_COST_PER_DIM * D) + firstLocal;
    if (!pair.momentsKept) cost += nd * termsA * MOMENT_TERM_COST;
    return cost;
  };
  // The lowest order of each expansion that fits.
  int pFF = -1, pL = -1, pT = -1;
  double errFF = 0, errL = 0, errT = 0;
  for (unsigned p = 1; p <= P && (pFF < 0 || pL < 0 || pT < 0); ++p) {
    // Once every expansion not yet found would cost at least a direct sum
    // at this order or any higher one, finding it could not change the
    // choice below (it is never the cheapest, and the choice is among costs
    // below a direct sum's): the search stops.
    const unsigned q = std::max(p, m + 1);
    if ((pFF >= 0 || p > pFar || !(farFieldCost(p) < direct)) && (pL >= 0 || !(localCost(q) < direct)) &&
        (pT >= 0 || q - m > pFar || !(translationCost(q) < direct)))
      break;
    const double eFF = p <= pFar ? farBound * (mt[p] + rounding(p, nd) * mt[0]) : INFINITY;
    if (pFF < 0 && eFF <= allowed) {
      pFF = int(p);
      errFF = eFF;
    }
    if (p <= m) continue;
    if (pL < 0) {
      const double e = localBound * (localTails[p - m] + rounding(p, f.densityPoints) * localTails[0]);
      if (e <= allowed) {
        pL = int(p);
        errL = e;
      }
    }
    // The far field of order p - m translated to a local expansion of order
    // p.
    if (pT < 0 && p - m <= pFar) {
      const unsigned pf = p - m;
      const double e =
          farBound * (mt[pf] + rounding(pf, nd) * mt[0]) +
          translatedBound * (translatedTails[pf] +
                             rounding(p, f.densityPoints + double(gs.terms(pf))) * translatedTails[0]);
      if (e <= allowed) {
        pT = int(p);
        errT = e;
      }
    }
  }
  const double costFF = pFF > 0 ? farFieldCost(unsigned(pFF)) : INFINITY;
  const double costL = pL > 0 ? localCost(unsigned(pL)) : INFINITY;
  const double costT = pT > 0 ? translationCost(unsigned(pT)) : INFINITY;
  ExpansionChoice none;
  if (!(std::min({costFF, costL, costT}) < direct)) return none;
  // A local expansion from many points costs in proportion to them; the
  // children of a large density node may instead translate their far fields.
  if (costL < std::min(costFF, costT) && pair.densityPoints > LOCAL_SPLIT) return none;
  if (costFF <= costL && costFF <= costT) return {Expansion::FarField, unsigned(pFF), errFF};
  if (costT < costL) return {Expansion::Translation, unsigned(pT), errT};
  return {Expansion::Local, unsigned(pL), errL};
}

}  // namespace series
