// The Python host: the library as a NumPy extension module (_densitytrees),
// wrapped by the pure-Python package densitytrees (python/densitytrees/).
//
// Arrays come in as NumPy arrays of shape (n, d): a C-contiguous float64
// array is the library's d x n column-major layout already and is read in
// place; anything else is converted once. Every computation runs with the
// GIL released on a thread of its own while the calling thread polls
// Python's signal handlers, so that Ctrl-C stops the call (through the
// library's stop request) and raises KeyboardInterrupt. Inputs that would
// read out of bounds or give garbage are refused with ValueError or
// TypeError naming the argument, before any computation starts.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "treecore/bandwidth/BandwidthSelection.h"
#include "treecore/entropy/EntropyDirection.h"
#include "treecore/kernels/Kernels.h"
#include "treecore/operations/Operations.h"
#include "treecore/parallel/Parallel.h"
#include "treecore/product/ExactProduct.h"
#include "treecore/product/ProductTree.h"
#include "treecore/samplers/DensitySampler.h"
#include "treecore/samplers/GibbsSampler.h"
#include "treecore/samplers/MultiscaleSampler.h"
#include "treecore/search/NearestNeighbors.h"
#include "treecore/trees/TreeStorage.h"
#include "treecore/trees/Values.h"
#include "treecore/trees/Whitening.h"
#include "treecore/weights/ReducedDensity.h"
#include "treecore/weights/WeightSolvers.h"

namespace py = pybind11;

namespace {

using index = BallTree::index;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// pybind11 turns this exception into Python's ValueError. Being noreturn lets readers such as
// readMethod() end on a call to it without returning a value.
[[noreturn]] void badInput(const std::string& message) { throw py::value_error(message); }
[[noreturn]] void badType(const std::string& message) { throw py::type_error(message); }

// Formats a number for a message through the library's own formatter. Places that need a set
// number of digits call values::format() directly with 3 or 17.
std::string num(double v) { return values::format(v); }

// ---- Running a computation: GIL released, Ctrl-C polled ----------------

// The interrupt flag of the call running on this thread, read by the
// library's poll (which runs on the thread that installed the stop).
thread_local const std::atomic<bool>* callInterrupt = nullptr;
// Runs on a worker thread of runReleased() and reads that thread's own pointer, which is null
// outside a call and then counts as no interrupt. Relaxed order is enough, since the flag only
// says "stop" and no other data is handed over with it.
bool interruptPending() { return callInterrupt != nullptr && callInterrupt->load(std::memory_order_relaxed); }

// The library keeps one stop request for the call in progress (a host runs
// one call at a time), so calls from several Python threads take turns: each
// holds this lock while it runs (each already runs on its n_jobs threads).
std::mutex& callLock() {
  // The function-local static is built on first use, and C++ makes that first use thread-safe, so
  // calls starting at the same moment share one mutex.
  static std::mutex lock;
  return lock;
}

// Runs work() on a thread of its own with the GIL released, once no other
// call runs. The calling thread looks at Python's signal handlers every
// 20 ms meanwhile; when one raises (KeyboardInterrupt from Ctrl-C), the
// call's stop is requested, the work returns early (or never starts) and the
// handler's exception is raised here. An exception of the work is raised
// here too.
template <class Work>
void runReleased(Work&& work) {
  // These locals live on the calling thread's stack and the worker uses them by reference, so the
  // worker has to be joined before this function is left by any path after its start. The worker
  // writes failure without the lock, because the caller reads it only after the join.
  std::atomic<bool> interrupt{false};
  std::exception_ptr failure;
  std::mutex lock;
  std::condition_variable finished;
  // The worker sets done under the lock. Only the calling thread touches raised, so it needs no
  // protection.
  bool done = false, raised = false;
  {
    // Work run by the worker must not touch Python objects: callers take raw data pointers and
    // read n_jobs beforehand. The GIL comes back at the end of this block, before anything below
    // throws, because building a Python exception needs it.
    py::gil_scoped_release release;
    // The worker's body, from taking its turn to reporting that it is done. The calling thread
    // cannot do the work itself, since it has to stay free to look at signals.
    std::thread worker([&] {
      callInterrupt = &interrupt;
      parallel::Stop stop;
      try {
        // The worker waits for its turn, not the caller, so a call queued behind another still
        // sees Ctrl-C. The mutex is not recursive: work() must not start another runReleased(),
        // whose worker would wait for this turn while this one waits for it. That is why trees are
        // built in a separate call before an evaluation.
        std::lock_guard<std::mutex> turn(callLock());
        // An interrupt may have arrived while this call waited for its turn. The work is then
        // skipped, and the handler's exception is raised by the caller.
        if (!interrupt.load(std::memory_order_relaxed)) {
          // The scope lasts only as long as the work, so the stop request is taken down before the
          // turn passes to the next call.
          parallel::StopScope scope(stop, interruptPending);
          work();
        }
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is kept here
        // and rethrown on the calling thread.
        failure = std::current_exception();
      }
      callInterrupt = nullptr;
      // Setting done under the lock closes the gap between the caller's test of it and its going
      // to sleep. Without the lock the notification could fall into that gap and be missed until
      // the next timeout.
      std::lock_guard<std::mutex> hold(lock);
      done = true;
      finished.notify_all();
    });
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock);
        // With a predicate, wait_for returns the predicate's value: true as soon as the work is
        // done, false after 20 ms without it. The short scope lets go of the lock before the GIL
        // is taken below.
        if (finished.wait_for(hold, std::chrono::milliseconds(20), [&] { return done; })) break;
      }
      // Once a handler has raised, its exception is pending on this thread. No further handler may
      // run on top of it, so the loop only waits for the worker to stop.
      if (raised) continue;
      py::gil_scoped_acquire acquire;
      // Python runs signal handlers on its main thread only. For a call made from another Python
      // thread this returns 0 without doing anything, so such a call is not stopped by Ctrl-C
      // here.
      if (PyErr_CheckSignals() != 0) {
        raised = true;  // the handler's exception stays set until the work has stopped
        interrupt.store(true, std::memory_order_relaxed);
      }
    }
    // The join makes the worker's writes to failure and to the caller's output buffers visible
    // here, and ends its use of the locals above.
    worker.join();
  }
  // The handler's exception wins over one from the work and over a finished result: a call that
  // completes just after Ctrl-C still raises KeyboardInterrupt. The constructor takes over the
  // exception that is pending in Python.
  if (raised) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
}

// ---- Arguments ----------------------------------------------------------

// Threads for n_jobs: None or -1 all cores (capped by DENSITYTREES_THREADS),
// a positive count that many (capped likewise), -2 all but one, and so on.
unsigned threadsFor(const py::object& nJobs) {
  const unsigned all = parallel::threadCount();
  if (nJobs.is_none()) return all;
  // Python's bool is a subclass of int, so True would otherwise pass as one thread. PyNumber_Index
  // accepts whatever has __index__, NumPy integers included, refuses floats, and returns a new
  // reference that is released below.
  PyObject* integer = py::isinstance<py::bool_>(nJobs) ? nullptr : PyNumber_Index(nJobs.ptr());
  if (integer == nullptr) {
    // PyNumber_Index leaves its own exception set when it fails. It is cleared so that only the
    // message naming n_jobs is raised.
    PyErr_Clear();
    badType("n_jobs must be None or an int (got " + std::string(py::str(nJobs.get_type().attr("__name__"))) +
            ")");
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(integer, &overflow);
  Py_DECREF(integer);
  // An integer beyond long long is still a valid request: a huge positive one means all threads,
  // and a huge negative one is clamped to a single thread, as smaller values are below.
  if (overflow != 0) return overflow > 0 ? all : 1;
  if (n == 0) badInput("n_jobs must not be 0 (None or -1: all cores; a positive count of threads)");
  if (n > 0) return unsigned(std::min<long long>(n, all));
  // With 8 threads, -1 gives 8 + 1 - 1 = 8, -2 gives 7, and -20 gives -11, which is raised to 1.
  // The sum is taken in long long because unsigned arithmetic would wrap below zero.
  return unsigned(std::max<long long>(1, (long long)all + 1 + n));
}

// A real float64 view of an array argument, converted once when it is of
// another real dtype or not C-contiguous; refused (TypeError) when it holds
// no real numbers.
Array realArray(const py::object& obj, const std::string& name) {
  py::array a;
  if (py::isinstance<py::array>(obj)) {
    a = py::reinterpret_borrow<py::array>(obj);
  } else {
    // Lists, scalars and other array-likes go through numpy.asarray, so they get NumPy's own
    // choice of dtype, which is then judged like an array's.
    a = py::module_::import("numpy").attr("asarray")(obj);
  }
  // The kinds let through are floats, signed and unsigned integers and bool. Complex numbers,
  // strings and object arrays are refused before the conversion below, where forcecast could drop
  // an imaginary part or parse text.
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
    badType(name + " must hold real numbers (got an array of dtype " + std::string(py::str(a.dtype())) + ")");
  // For a C-contiguous float64 array this is another reference to the same memory, otherwise a
  // converted copy. ensure() clears Python's error and gives a null array when it fails.
  Array converted = Array::ensure(a);
  if (!converted) throw std::bad_alloc();  // the one way a real array's conversion fails
  return converted;
}

// "(3, 2)": an array's shape as NumPy prints it.
std::string shapeText(const py::array& a) {
  // A one-dimensional shape gets the trailing comma of a Python tuple: "(3,)" as against "(3, 2)".
  std::string text = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) text += (k ? ", " : "") + std::to_string(a.shape(k));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// Refuses a count beyond the library's 32-bit indices.
uint32_t count32(py::ssize_t n, const std::string& what) {
  // The sign is tested first, because the cast to unsigned would turn a negative count into a huge
  // one. Counts given as plain integers, such as n_samples, rely on this to refuse negatives.
  if (n < 0 || uint64_t(n) > 0xFFFFFFFFull)
    badInput(what + " is " + std::to_string(n) + "; at most 2^32 - 1 (4294967295) are supported");
  return uint32_t(n);
}

// Finds the row and column of the first bad entry from its position in row-major order: with 3
// columns, entry 7 is row 2, column 1. One-dimensional data passes columns = 1, so that the row is
// the index. The caller has checked the shape, and v must hold count values.
void requireFinite(const double* v, size_t count, size_t columns, const std::string& name) {
  for (size_t k = 0; k < count; ++k)
    if (!std::isfinite(v[k]))
      badInput(name + " must be finite (row " + std::to_string(k / columns) + ", column " +
               std::to_string(k % columns) + " holds " + num(v[k]) + ")");
}

// Points as an (n, d) array of finite values: d x n column-major in place.
struct Points {
  // Keeps the memory behind data() alive, which may be the caller's own array. Raw pointers taken
  // from data() must not outlive this object.
  Array array;
  uint32_t n = 0, d = 0;
  const double* data() const { return array.data(); }
};
// The shape is checked on the raw array and the contents afterwards, so an array of the wrong
// shape is refused before any conversion copy is made. Empty input is refused unless allowEmpty is
// set, which nearest() does for its queries; a point without coordinates is refused either way.
Points readPoints(const py::object& obj, const std::string& name, bool allowEmpty = false) {
  Points p;
  py::array raw = py::isinstance<py::array>(obj)
                      ? py::reinterpret_borrow<py::array>(obj)
                      : py::array(py::module_::import("numpy").attr("asarray")(obj));
  if (raw.ndim() != 2)
    badInput(name + " must be a 2-D array of shape (n_samples, n_features) (got " +
             std::to_string(raw.ndim()) + " dimensions)");
  p.n = count32(raw.shape(0), name + "'s number of rows");
  p.d = count32(raw.shape(1), name + "'s number of columns");
  if (p.d == 0) badInput(name + " has no columns; points need at least one coordinate");
  if (p.n == 0 && !allowEmpty) badInput(name + " has no rows; it needs at least one point");
  // Both counts are below 2^32, so their product fits in 64 bits and this test cannot itself wrap.
  if (uint64_t(p.n) * p.d > 0xFFFFFFFFull * 8ull) badInput(name + " is too large");
  p.array = realArray(raw, name);
  requireFinite(p.data(), size_t(p.n) * p.d, p.d, name);
  return p;
}

// n weights, finite; None gives 1/n each.
std::vector<double> readWeights(const py::object& obj, uint32_t n, const std::string& name) {
  // The conditional avoids 1/0 for n = 0. A single point gets weight 1, which leaving each point
  // out then refuses.
  if (obj.is_none()) return std::vector<double>(n, n > 0 ? 1.0 / n : 0.0);
  const Array w = realArray(obj, name);
  if (w.ndim() != 1 || uint64_t(w.shape(0)) != n)
    badInput(name + " must be a 1-D array of " + std::to_string(n) + " values, one per point (got shape " +
             shapeText(w) + ")");
  requireFinite(w.data(), n, 1, name);
  double magnitude = 0.0;
  // Magnitudes are summed, not the weights, because a tree node holds the sum of some subset of
  // them. Weights 1e308, 1e308 and -1e308 total 1e308, yet a node over the first two would
  // overflow.
  for (uint32_t i = 0; i < n; ++i) magnitude += std::fabs(w.data()[i]);
  if (!std::isfinite(magnitude))
    badInput(name +
             " have magnitudes that sum beyond the largest double (1.8e308), so the tree's node weights "
             "would overflow; scale the weights");
  return std::vector<double>(w.data(), w.data() + n);
}

// The kernel types name themselves; Python callers spell them in lower case.
uint32_t kernelType(const std::string& kernel) {
  uint32_t type = 0;
  if (kernels::typeOfName(kernel, type)) return type;
  badInput("kernel must be 'gaussian', 'epanechnikov' or 'laplacian' (got '" + kernel + "')");
}
std::string lowerKernelName(uint32_t type) {
  std::string name = kernels::kernelName(type);
  // The cast matters: std::tolower is undefined for a negative char value.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The two methods that gradients and the squared difference also take. Names are matched exactly,
// in lower case.
operations::Method readMethod(const std::string& method) {
  if (method == "bounds") return operations::Method::Bounds;
  if (method == "series") return operations::Method::Series;
  badInput("method must be 'bounds' or 'series' (got '" + method + "')");
}

// The evaluation's methods: those above, 'grid' and 'auto'.
operations::Method readEvaluationMethod(const std::string& method) {
  if (method == "grid") return operations::Method::Grid;
  if (method == "auto") return operations::Method::Auto;
  // Unknown names are refused here and not in readMethod(), so that the message lists all four
  // choices.
  if (method != "bounds" && method != "series")
    badInput("method must be 'bounds', 'series', 'grid' or 'auto' (got '" + method + "')");
  return readMethod(method);
}

// What an evaluation did, as a dict: the method asked for and the one that
// ran, why the grid did not run where it was considered (else ""), and the
// grid's certified and uncertified locations, nodes, spacing and order.
py::dict statsDict(const operations::EvaluateStats& stats, operations::Method requested) {
  py::dict d;
  d["method"] = operations::methodName(stats.method);
  d["requested"] = operations::methodName(requested);
  d["reason"] = operations::refusalText(stats.refusal);
  d["certified"] = stats.certified;
  d["uncertified"] = stats.toTree;
  d["grid_nodes"] = stats.gridNodes;
  d["spacing"] = stats.spacing;
  d["order"] = stats.order;
  return d;
}

// NaN needs a test of its own, since NaN < 0 is false and would slip past the second one. Positive
// infinity passes both.
double readTolerance(double tol, const std::string& name) {
  if (std::isnan(tol)) badInput(name + " is NaN; a tolerance must be a number (0 asks for exact sums)");
  if (tol < 0) badInput(name + " must not be negative (got " + num(tol) + "; 0 asks for exact sums)");
  return tol;
}

// The new array's contents are not set. Whoever asks for one must write every element or clear it
// first, as gradient() does.
py::array_t<double> newArray(std::vector<py::ssize_t> shape) { return py::array_t<double>(shape); }

// ---- The density --------------------------------------------------------

// A kernel density estimate built once and reused: the tree over the points
// (in the library's own storage), and for a full covariance its transform.
// What the Gaussian-only operations answer for another kernel.
constexpr const char* GAUSSIAN_ONLY = "Sorry -- only Gaussian kernels supported";

// The derivative terms take a separation times a kernel value: coordinates,
// and so every box, must lie within +-2^1021, where no separation overflows.
void requireGradientRange(const BallTree& tree, const std::string& what) {
  // Two coordinates within +-2^1021 are at most 2^1022 apart, which is still finite. Node 0 is the
  // root, so its centre plus half-range bounds every point; the negated comparison also refuses
  // NaN.
  const double limit = std::ldexp(1.0, 1021);
  for (uint32_t d = 0; d < tree.D; ++d)
    if (!(std::fabs(tree.centerOf(0)[d]) + tree.rangeOf(0)[d] <= limit))
      badInput(what + " has coordinates beyond +-2.2e307 (2^1021) in dimension " + std::to_string(d) +
               "; the gradient supports coordinates within that range");
}

// The constructor checks its inputs, builds the tree into storage_ and takes view_ from it; the
// methods offered to Python are const and read view_. With a full covariance the tree holds
// whitened points under a unit kernel, so inputs are whitened on the way in and results mapped
// back on the way out. Tree leaves are nodes N to 2N - 1, and perm gives the input row of each,
// which the accessors use to restore input order.
class Density {
 public:
  // Makes an empty shell without a tree, for reduce(), which sets the type and covariance itself
  // and then calls build(). No other method may be called before that.
  Density() = default;
  // points (n, d); weights (n,) or None (1/n each); bandwidth in the
  // library's units: (d,) shared, (n, d) per point, or with full=True the
  // (d, d) covariance of a shared Gaussian kernel.
  Density(const py::object& pointsObj, const py::object& weightsObj, const py::object& bandwidthObj,
          const std::string& kernel, bool full) {
    const Points p = readPoints(pointsObj, "points");
    std::vector<double> w = readWeights(weightsObj, p.n, "weights");
    type_ = kernelType(kernel);
    if (full && !kernels::takesFullCovariance(type_))
      badInput("a full covariance is a Gaussian kernel's (got kernel '" + kernel + "')");
    const Array bw = realArray(bandwidthObj, "bandwidth");
    if (full) {
      if (bw.ndim() != 2 || uint64_t(bw.shape(0)) != p.d || uint64_t(bw.shape(1)) != p.d)
        badInput("bandwidth must be a (" + std::to_string(p.d) + ", " + std::to_string(p.d) +
                 ") covariance matrix with full=True");
      // This has to come before transform() is used, which is empty until the factor is filled.
      // From here on full() is true.
      readCovariance(bw.data(), p.d);
      // The points as given, since whitening and colouring again would
      // change their last bits.
      original_.assign(p.data(), p.data() + size_t(p.d) * p.n);
      // In whitened coordinates the kernel is the same in each direction with unit variance, so
      // one shared column of ones serves as bandwidth and the covariance stays outside the tree.
      std::vector<double> z(size_t(p.d) * p.n);
      whitening::whiten(transform(), p.data(), p.n, z.data());
      const std::vector<double> ones(p.d, 1.0);
      build(p.d, p.n, z.data(), w.data(), ones.data(), 1, BallTreeDensity::Gaussian);
      return;
    }
    index columns = 0;
    // Picks the number of bandwidth columns from the shape. For 100 points in 2 dimensions, shape
    // (2,) gives 1 column and 2 entries to check, and (100, 2) gives 100 columns and 200 entries.
    // A plain number is taken for one-dimensional points only.
    if (bw.ndim() == 1 && uint64_t(bw.shape(0)) == p.d)
      columns = 1;
    else if (bw.ndim() == 0 && p.d == 1)
      columns = 1;
    else if (bw.ndim() == 2 && uint64_t(bw.shape(0)) == p.n && uint64_t(bw.shape(1)) == p.d)
      columns = p.n;
    else
      badInput("bandwidth must be an array of shape (" + std::to_string(p.d) +
               ",) shared by every point or (" + std::to_string(p.n) + ", " + std::to_string(p.d) +
               "), one row per point");
    const size_t count = size_t(p.d) * columns;
    // A zero width is refused as well as a negative one. The test is written as a negation so that
    // NaN fails it too.
    for (size_t k = 0; k < count; ++k)
      if (!(std::isfinite(bw.data()[k]) && bw.data()[k] > 0))
        badInput("bandwidth must be positive and finite (entry " + std::to_string(k) + " holds " +
                 num(bw.data()[k]) + ")");
    build(p.d, p.n, p.data(), w.data(), bw.data(), columns, type_);
  }

  uint32_t dimension() const { return view_.D; }
  uint32_t size() const { return view_.N; }
  std::string kernel() const { return lowerKernelName(type_); }
  // Follows from the factor being present, so no separate flag can disagree with it.
  bool full() const { return bool(transform()); }

  // The points (n, d), weights (n,) and bandwidth as given, in input order.
  py::array_t<double> points() const {
    auto out = newArray({py::ssize_t(view_.N), py::ssize_t(view_.D)});
    double* x = out.mutable_data();
    if (full()) {
      std::copy(original_.begin(), original_.end(), x);
      return out;
    }
    // Leaves stand in tree order, so each centre is copied to the row it came from: with 3
    // dimensions, a leaf whose perm is 5 fills x[15] to x[17]. For a leaf the centre is the point
    // itself.
    for (index leaf = view_.N; leaf < 2 * view_.N; ++leaf)
      std::copy(view_.centerOf(leaf), view_.centerOf(leaf) + view_.D, x + size_t(view_.perm[leaf]) * view_.D);
    return out;
  }
  py::array_t<double> weights() const {
    auto out = newArray({py::ssize_t(view_.N)});
    for (index leaf = view_.N; leaf < 2 * view_.N; ++leaf)
      out.mutable_data()[view_.perm[leaf]] = view_.weights[leaf];
    return out;
  }
  py::array_t<double> bandwidth() const {
    // The result has the form the constructor accepts: the (d, d) covariance, one shared row, or
    // one row per point.
    const size_t D = view_.D;
    if (full()) {
      auto out = newArray({py::ssize_t(D), py::ssize_t(D)});
      std::copy(covariance_.begin(), covariance_.end(), out.mutable_data());
      return out;
    }
    if (!view_.variableBandwidth) {
      auto out = newArray({py::ssize_t(D)});
      // With a shared bandwidth every leaf has the same one, so that of the first leaf, node N, is
      // returned.
      std::copy(view_.bandwidth + D * view_.N, view_.bandwidth + D * (view_.N + 1), out.mutable_data());
      return out;
    }
    auto out = newArray({py::ssize_t(view_.N), py::ssize_t(D)});
    for (index leaf = view_.N; leaf < 2 * view_.N; ++leaf)
      std::copy(view_.bandwidth + D * leaf, view_.bandwidth + D * (leaf + 1),
                out.mutable_data() + D * view_.perm[leaf]);
    return out;
  }

  // The density (or its log) at the locations, or leaving each point out at
  // its own points when locations is None, and the statistics of the call.
  py::tuple evaluate(const py::object& locationsObj, double rtol, double atol, const std::string& method,
                     bool log, const py::object& nJobs) const {
    // Settings and weights are checked first, so a bad argument is reported before the tree over
    // the locations is built. The evaluation then runs as a second released call.
    operations::EvaluateSettings settings;
    settings.method = readEvaluationMethod(method);
    settings.tol = readTolerance(rtol, "rtol");
    settings.absTol = readTolerance(atol, "atol");
    settings.log = log;
    settings.threads = threadsFor(nJobs);
    settings.leaveOneOut = locationsObj.is_none();
    if (log) {
      if (atol > 0)
        badInput(
            "atol does not apply to log=True: every log value is within rtol of the exact log-density (give "
            "atol=0)");
      // Infinite and NaN weights were refused at construction, so testing the sign is enough.
      requireWeights(
          [](double w) { return w >= 0; },
          "log=True needs non-negative weights (a density of weights of both signs may be negative, "
          "with no logarithm)");
    }
    if (settings.leaveOneOut)
      requireWeights(
          [](double w) { return w < 1; },
          "leaving each point out divides its value by 1 - its weight, so every weight must be below "
          "1 (weights that sum to 1: w / sum(w))");
    const double logDet = full() ? whitening::logDeterminant(transform()) : 0.0;
    // The tree works in whitened coordinates, where densities are exp(logDet) times the caller's.
    // With exp(logDet) = 4, an atol of 0.01 becomes 0.04 there, and an error of 0.04 shrinks back
    // to 0.01 when the values are rescaled below. The relative tolerance needs no such change.
    if (full()) settings.absTol *= std::exp(logDet);
    std::unique_ptr<BallTreeStorage> at;
    // Building the tree is a released call of its own and must be finished before the one below
    // starts, since nested calls would block each other. The pointer stays null when each point is
    // left out.
    if (!settings.leaveOneOut) at = locationTree(locationsObj);
    const index M = at ? at->N : view_.N;
    auto out = newArray({py::ssize_t(M)});
    double* values = out.mutable_data();
    operations::EvaluateStats stats;
    // Only raw pointers, trees and plain settings are used inside, because the GIL is not held.
    // The output array was made before for the same reason.
    runReleased([&] {
      if (at) {
        const BallTree tree = at->view();
        stats = operations::evaluate(view_, tree, values, settings);
      } else {
        // With the density passed as its own set of locations, leaveOneOut in the settings tells
        // the library to drop each point's own term.
        stats = operations::evaluate(view_, view_, values, settings);
      }
    });
    // Undoes the whitening's change of volume: a density is divided by exp(logDet), and its
    // logarithm has logDet subtracted.
    if (full())
      for (index k = 0; k < M; ++k) values[k] = log ? values[k] - logDet : values[k] * std::exp(-logDet);
    return py::make_tuple(out, statsDict(stats, settings.method));
  }

  // n draws from the density from the caller's variates: choice (n,)
  // uniforms, offsets (n, d) standard normals (Gaussian) or uniforms.
  py::tuple sample(const py::object& choiceObj, const py::object& offsetsObj, const py::object& nJobs) const {
    const Array choice = realArray(choiceObj, "choice");
    const Array offsets = realArray(offsetsObj, "offsets");
    // The number of dimensions is tested before shape(0) is read, because a zero-dimensional array
    // has no such axis. For offsets the short-circuit below keeps the same order.
    if (choice.ndim() != 1) badInput("choice must be a 1-D array of uniform variates");
    const uint32_t n = count32(choice.shape(0), "the number of samples");
    if (offsets.ndim() != 2 || offsets.shape(0) != choice.shape(0) || uint64_t(offsets.shape(1)) != view_.D)
      badInput("offsets must be an array of shape (" + std::to_string(n) + ", " + std::to_string(view_.D) +
               ")");
    for (index leaf = view_.N; leaf < 2 * view_.N; ++leaf)
      if (!(view_.weights[leaf] >= 0))
        badInput("the weight of point " + std::to_string(view_.perm[leaf]) + " is " +
                 num(view_.weights[leaf]) + "; sampling needs finite, non-negative weights");
    // Weights that are each finite and non-negative can still total 0, which leaves nothing to
    // choose from.
    double total = 0.0;
    for (index leaf = view_.N; leaf < 2 * view_.N; ++leaf) total += view_.weights[leaf];
    if (!(total > 0) || !std::isfinite(total))
      badInput("the weights sum to " + num(total) + "; sampling needs a positive, finite total");
    auto x = newArray({py::ssize_t(n), py::ssize_t(view_.D)});
    py::array_t<double> chosen{py::ssize_t(n)};
    const unsigned threads = threadsFor(nJobs);
    double* xs = x.mutable_data();
    // The library writes the chosen points as doubles that count from 1. They are turned into
    // integer rows after the call.
    double* ids = chosen.mutable_data();
    runReleased(
        [&] { densitysampler::sampleDensity(view_, n, choice.data(), offsets.data(), xs, ids, threads); });
    // The draws come out in whitened coordinates, and colouring maps them to the caller's in
    // place.
    if (full()) whitening::colour(transform(), xs, n, xs);
    // 1-based input columns to 0-based row indices.
    py::array_t<int64_t> rows{py::ssize_t(n)};
    for (uint32_t s = 0; s < n; ++s) rows.mutable_data()[s] = int64_t(ids[s]) - 1;
    return py::make_tuple(x, rows);
  }

  // The gradient of L = sum_j log p(y_j) over the locations (or, leaving
  // each point out, over the density's own points) with respect to the
  // density's positions, Gaussian variances or weights, and the
  // location-side sums.
  py::tuple gradient(const py::object& locationsObj, const std::string& kindName, double tolEval,
                     double tolGrad, const std::string& method, const py::object& nJobs) const {
    BallTreeDensity::Gradient kind;
    if (kindName == "position")
      kind = BallTreeDensity::Position;
    else if (kindName == "bandwidth")
      kind = BallTreeDensity::Bandwidth;
    else if (kindName == "weight")
      kind = BallTreeDensity::Weight;
    else
      badInput("kind must be 'position', 'bandwidth' or 'weight' (got '" + kindName + "')");
    operations::GradientSettings settings;
    settings.method = readMethod(method);
    settings.tolEval = readTolerance(tolEval, "tol_eval");
    settings.tolGrad = readTolerance(tolGrad, "tol_grad");
    settings.kind = kind;
    settings.leaveOneOut = locationsObj.is_none();
    settings.threads = threadsFor(nJobs);
    // An empty string means that the kernel, kind and method go together. Otherwise the text
    // completes the sentence begun below.
    const std::string problem = operations::gradientKindProblem(type_, kind, settings.method, "the density");
    if (!problem.empty()) badInput("kind '" + kindName + "' " + problem);
    // The tree of a full covariance has only unit bandwidths in whitened coordinates, so it has no
    // per-dimension variance of the caller's to differentiate.
    if (full() && kind == BallTreeDensity::Bandwidth)
      badInput(
          "kind 'bandwidth' is the gradient with respect to per-dimension variances; the density has a full "
          "covariance ('position' and 'weight' apply)");
    if (settings.leaveOneOut)
      requireWeights(
          [](double w) { return w < 1; },
          "leaving each point out divides its value by 1 - its weight, so every weight must be below "
          "1 (weights that sum to 1: w / sum(w))");
    std::unique_ptr<BallTreeStorage> at;
    if (!settings.leaveOneOut) at = locationTree(locationsObj);
    // The view points into at, so at has to stay alive until the gradient is done.
    BallTree atView;
    if (at) atView = at->view();
    // The cast gives both branches the same type, so the reference binds to atView or to the
    // density itself without a copy. When each point is left out, the density thus serves as its
    // own locations, and tree.N equals view_.N.
    const BallTree& tree = at ? atView : static_cast<const BallTree&>(view_);
    requireGradientRange(view_, "the density");
    if (at) requireGradientRange(tree, "locations");
    // The kernels whose derivative divides by a width's square name the
    // smallest width it supports.
    if (const double smallest = kernels::smallestWidth(type_); smallest > 0)
      for (uint32_t d = 0; d < view_.D; ++d)
        if (!(view_.bandwidthMinOf(0)[d] >= smallest))
          badInput("the density has an Epanechnikov half-width of " + num(view_.bandwidthMinOf(0)[d]) +
                   " in dimension " + std::to_string(d) +
                   "; the gradient divides by its square and supports half-widths from 3e-151 on");
    // A weight is one number per point, so that gradient has shape (n,). The other kinds have one
    // entry per point and dimension.
    const bool weight = kind == BallTreeDensity::Weight;
    auto shape = [&](index n) {
      return weight ? std::vector<py::ssize_t>{py::ssize_t(n)}
                    : std::vector<py::ssize_t>{py::ssize_t(n), py::ssize_t(view_.D)};
    };
    auto gradD = newArray(shape(view_.N)), gradA = newArray(shape(tree.N));
    double* gd = gradD.mutable_data();
    double* ga = gradA.mutable_data();
    // New arrays hold unset memory, so both outputs start from zero before the library is given
    // them.
    std::fill(gd, gd + gradD.size(), 0.0);
    std::fill(ga, ga + gradA.size(), 0.0);
    runReleased([&] { operations::gradient(view_, tree, gd, ga, settings); });
    // Position derivatives were taken with respect to whitened coordinates and have to be carried
    // back by the chain rule. Weight derivatives need no change: the whitening shifts each
    // log-density by a constant that does not depend on the weights.
    if (full() && kind == BallTreeDensity::Position) {
      whitening::toHostGradient(transform(), gd, view_.N);
      whitening::toHostGradient(transform(), ga, tree.N);
    }
    return py::make_tuple(gradD, gradA);
  }

  // The k nearest points to each query (rows of the points, nearest first;
  // -1 where there are fewer than k) and their distances.
  py::tuple nearest(const py::object& queriesObj, long long k) const {
    // Whitening changes distances, so an answer from that tree would be wrong for the caller's
    // points, both in the distances and possibly in which points are nearest.
    if (full())
      badInput(
          "the density has a full covariance: its tree holds the whitened points, whose distances are not "
          "the points' own; nearest neighbours need a density with diagonal bandwidths");
    const Points q = readPoints(queriesObj, "queries", true);
    if (q.d != view_.D)
      badInput("queries have " + std::to_string(q.d) + " columns but the density is " +
               std::to_string(view_.D) + "-dimensional");
    if (k < 1) badInput("k must be at least 1 (got " + std::to_string(k) + ")");
    // The search takes both counts as int, so they are limited here before the casts. The limits
    // also keep k times the number of queries within 64 bits.
    if (k > 0x7FFFFFFFll || q.n > 0x7FFFFFFFu)
      badInput("k and the number of queries must be below 2^31 (got " + std::to_string(k) + " and " +
               std::to_string(q.n) + ")");
    const size_t total = size_t(k) * q.n;
    std::vector<index> found(total);
    auto dists = newArray({py::ssize_t(q.n), py::ssize_t(k)});
    double* ds = dists.mutable_data();
    // No queries is a valid request: the search is skipped and the results have shapes (0, k).
    if (q.n > 0)
      runReleased(
          [&] { search::kNearestWithDistances(view_, found.data(), ds, q.data(), int(q.n), int(k)); });
    py::array_t<int64_t> rows({py::ssize_t(q.n), py::ssize_t(k)});
    // NO_CHILD marks the places left over when the density has fewer than k points. It is
    // unsigned, so it is translated by hand to -1 and not merely cast.
    for (size_t n = 0; n < total; ++n)
      rows.mutable_data()[n] = found[n] == BallTree::NO_CHILD ? -1 : int64_t(found[n]);
    return py::make_tuple(rows, dists);
  }

  // The density thinned to m of its kernels (Gaussian, one shared bandwidth),
  // weighted to be closest to it in integrated squared difference.
  py::tuple reduce(long long m, const py::object& nJobs) const {
    if (!kernels::closedUnderProducts(type_))
      badInput("the density has the " + std::string(kernels::kernelName(type_)) +
               " kernel; reduce takes Gaussian densities (their kernel products are Gaussian)");
    // One bandwidth for the whole density is needed because the reduced one is built below with a
    // single shared column.
    if (view_.variableBandwidth)
      badInput(
          "the density has per-point bandwidths; reduce takes one bandwidth shared by every point (diagonal, "
          "or a full covariance)");
    requireWeights([](double w) { return w >= 0; }, "reduce needs non-negative weights");
    // Node 0 holds the total weight. With the signs checked above, it fails this test only when
    // every weight is 0 or the total is too small to tell from it.
    if (!(view_.weights[0] > 0)) badInput("the weights sum to 0; reduce needs a positive total");
    if (m < 1 || m > (long long)view_.N)
      badInput("m must be from 1 to the density's number of points, " + std::to_string(view_.N) + " (got " +
               std::to_string(m) + ")");
    const unsigned threads = threadsFor(nJobs);
    reduction::Reduction r;
    runReleased([&] { r = reduction::reduce(view_, index(m), threads); });
    // A failed solve leaves no usable weights, so it is reported before anything is built from
    // them.
    if (r.status != weights::SolverStatus::Converged)
      badInput(
          "the weights of the kept kernels could not be solved for (the kernels may be too narrow for any "
          "kernel kept to reach the others' points within double precision)");
    // The new density copies this one's transform, so full() gives the same answer for both. These
    // fields must be set before its tree is built and it is handed to Python.
    auto reduced = std::make_unique<Density>();
    reduced->type_ = BallTreeDensity::Gaussian;
    reduced->covariance_ = covariance_;
    reduced->factor_ = factor_;
    reduced->transformD_ = transformD_;
    if (full()) {
      // The reduced points come from the tree, so with a full covariance they are whitened. A
      // coloured copy is kept as the points to show the caller, while the whitened ones go to
      // build() directly and are not whitened twice.
      reduced->original_ = r.points;
      whitening::colour(transform(), reduced->original_.data(), index(m), reduced->original_.data());
    }
    const std::vector<double> shared(view_.bandwidthMax, view_.bandwidthMax + view_.D);
    reduced->build(view_.D, index(m), r.points.data(), r.weights.data(), shared.data(), 1,
                   BallTreeDensity::Gaussian);
    // The integral of a squared difference scales by a single factor exp(-logDet): squaring the
    // densities brings two, and the volume element takes one back. With exp(logDet) = 4 that is
    // 1/16 times 4, or 1/4.
    const double isd = full() ? r.squaredDifference * std::exp(-whitening::logDeterminant(transform()))
                              : r.squaredDifference;
    py::array_t<int64_t> kept{py::ssize_t(r.kept.size())}, groups{py::ssize_t(r.group.size())};
    std::copy(r.kept.begin(), r.kept.end(), kept.mutable_data());
    std::copy(r.group.begin(), r.group.end(), groups.mutable_data());
    // The cast from a unique_ptr hands ownership of the new density to its Python object.
    return py::make_tuple(py::cast(std::move(reduced)), isd, kept, groups);
  }

  // The entropy direction of every point of a Gaussian density.
  py::array_t<double> entropyDirection(const py::object& nJobs) const {
    if (!kernels::closedUnderProducts(type_)) badInput(GAUSSIAN_ONLY);
    if (full())
      badInput("the density has a full covariance; the entropy direction takes diagonal bandwidths");
    auto out = newArray({py::ssize_t(view_.N), py::ssize_t(view_.D)});
    double* o = out.mutable_data();
    const unsigned threads = threadsFor(nJobs);
    runReleased([&] { entropy::entDirISE(view_, o, threads); });
    return out;
  }

  // The view holds pointers into storage_, and copying it does not copy the tree. Whoever keeps a
  // copy must keep this Density alive as well, as ProductInputs does.
  const BallTreeDensity& view() const { return view_; }
  uint32_t type() const { return type_; }

  // The five values stand in the order of the constructor's arguments, so passing them back builds
  // the density anew from its inputs.
  py::tuple state() const { return py::make_tuple(points(), weights(), bandwidth(), kernel(), full()); }

 private:
  // Expects checked inputs in the coordinates the tree is to use, already whitened for a full
  // covariance. The view is taken only after the released call returns, so a stopped or failed
  // build throws before view_ is changed.
  void build(index D, index N, const double* x, const double* w, const double* bw, index columns,
             uint32_t type) {
    runReleased([&] {
      storage_ = std::make_unique<DensityStorage>(DensityStorage::build(D, N, x, w, bw, columns, type));
    });
    view_ = storage_->view();
  }

  // Checks and factorises the covariance and fills the three fields that transform() reads. An
  // error leaves them half filled, which does no harm: this runs inside the constructor, so no
  // object comes into being.
  void readCovariance(const double* S, uint32_t D) {
    covariance_.assign(size_t(D) * D, 0.0);
    factor_.assign(size_t(D) * D, 0.0);
    requireFinite(S, size_t(D) * D, D, "bandwidth");
    // Row-major (i, j) is S[i * D + j]; the matrix is symmetric, so it is
    // its own column-major form.
    for (uint32_t i = 0; i < D; ++i)
      for (uint32_t j = 0; j <= i; ++j) {
        // The allowed difference is relative to the two variances, so it does not depend on the
        // units: variances of 4 and 9 give a scale of 6 and allow 6e-10. Finiteness was checked
        // first, and the negated test refuses a comparison with NaN.
        const double lower = S[size_t(i) * D + j], upper = S[size_t(j) * D + i];
        if (!(std::fabs(lower - upper) <=
              1e-10 * std::sqrt(std::fabs(S[size_t(i) * D + i] * S[size_t(j) * D + j]))))
          badInput("bandwidth is not symmetric: entry (" + std::to_string(i) + ", " + std::to_string(j) +
                   ") holds " + num(lower) + " but entry (" + std::to_string(j) + ", " + std::to_string(i) +
                   ") holds " + num(upper) + "; a covariance is symmetric");
        // The lower entry is stored on both sides, so rounding differences in the input are gone
        // and the stored matrix is exactly symmetric.
        covariance_[size_t(i) + size_t(D) * j] = covariance_[size_t(j) + size_t(D) * i] = lower;
      }
    // Returns D on success, otherwise the column at which the factorisation failed.
    const uint32_t failed = whitening::factorise(D, covariance_.data(), factor_.data());
    if (failed < D)
      badInput("bandwidth is not positive definite: its Cholesky factorisation fails at column " +
               std::to_string(failed) +
               " (a covariance has positive variances, and no variable is a combination of the others)");
    transformD_ = D;
  }
  // Builds a light view each time from pointers into this object's vectors, so it must not outlive
  // the Density. For diagonal bandwidths it is empty, which is what full() tests.
  whitening::Transform transform() const {
    whitening::Transform t;
    if (factor_.empty()) return t;
    t.D = transformD_;
    t.covariance = covariance_.data();
    t.factor = factor_.data();
    return t;
  }

  // Names the offending point that comes first in the input, not the first one met in tree order:
  // if the leaves of rows 7 and 2 both fail, row 2 is reported. first starts at N, which no row
  // reaches, so it also says that none failed.
  template <class Allowed>
  void requireWeights(Allowed allowed, const std::string& why) const {
    uint32_t first = view_.N;
    double weight = 0.0;
    for (index leaf = view_.N; leaf < 2 * view_.N; ++leaf)
      if (!allowed(view_.weights[leaf]) && view_.perm[leaf] < first) {
        first = view_.perm[leaf];
        weight = view_.weights[leaf];
      }
    if (first < view_.N)
      badInput("point " + std::to_string(first) + " has weight " + num(weight) + "; " + why);
  }

  // The tree over locations (m, d) of unit weights (whitened for a full
  // covariance); the locations themselves are read in place.
  std::unique_ptr<BallTreeStorage> locationTree(const py::object& obj) const {
    const Points y = readPoints(obj, "locations");
    if (y.d != view_.D)
      badInput("locations have " + std::to_string(y.d) + " columns but the density is " +
               std::to_string(view_.D) + "-dimensional");
    const std::vector<double> ones(y.n, 1.0);
    std::vector<double> z;
    // x points into y, or into z once whitened. Both are locals that outlast the released build
    // below, which returns only when the tree is complete.
    const double* x = y.data();
    if (full()) {
      z.resize(size_t(y.d) * y.n);
      whitening::whiten(transform(), x, y.n, z.data());
      x = z.data();
    }
    std::unique_ptr<BallTreeStorage> tree;
    runReleased(
        [&] { tree = std::make_unique<BallTreeStorage>(BallTreeStorage::build(y.d, y.n, x, ones.data())); });
    return tree;
  }

  // Owns the memory that view_ points into, so the two must be replaced together, as build() does.
  std::unique_ptr<DensityStorage> storage_;
  BallTreeDensity view_;
  uint32_t type_ = 0;
  // All three are empty for diagonal bandwidths. An empty factor_ is the mark that transform()
  // goes by; original_ keeps the points as given, because the tree then has only whitened ones.
  std::vector<double> covariance_, factor_, original_;
  uint32_t transformD_ = 0;
};

// ---- Bandwidth rules ----------------------------------------------------

bandwidth::Rule readRule(const std::string& rule) {
  if (rule == "scott") return bandwidth::Rule::Scott;
  if (rule == "silverman") return bandwidth::Rule::Silverman;
  if (rule == "likelihood") return bandwidth::Rule::Likelihood;
  badInput("rule must be 'scott', 'silverman' or 'likelihood' (got '" + rule + "')");
}

// Finite, non-negative weights of positive sum; at least two distinct points
// of positive weight, which differ in every coordinate.
void checkRulePoints(const Points& p, const std::vector<double>& w) {
  // Points of weight 0 take no part in a rule, so the tests for spread pass over them.
  double total = 0.0;
  for (uint32_t i = 0; i < p.n; ++i) {
    if (w[i] < 0)
      badInput("weights must be non-negative (weight " + std::to_string(i) + " is " + num(w[i]) + ")");
    total += w[i];
  }
  if (!(total > 0) || !std::isfinite(total))
    badInput("weights must have a positive, finite sum (got " + num(total) + ")");
  // The scan cannot run off the end: the total is positive and no weight is negative, so some
  // weight is above 0.
  uint32_t first = 0;
  while (!(w[first] > 0)) ++first;
  // Comparing with the first point alone is enough, because a column is constant exactly when
  // every value equals the first. Points (1, 5) and (2, 5) give spread {1, 0}, so column 1 is
  // refused below.
  std::vector<uint8_t> spread(p.d);
  for (uint32_t i = first + 1; i < p.n; ++i)
    if (w[i] > 0)
      for (uint32_t d = 0; d < p.d; ++d)
        if (p.data()[size_t(i) * p.d + d] != p.data()[size_t(first) * p.d + d]) spread[d] = 1;
  // When no column varies, all the points coincide. That is reported as such before the loop below
  // would blame column 0.
  if (std::find(spread.begin(), spread.end(), 1) == spread.end())
    badInput("points must hold at least two distinct points of positive weight");
  for (uint32_t d = 0; d < p.d; ++d)
    if (!spread[d])
      badInput("points: column " + std::to_string(d) +
               " has the same value at every point of positive weight; no bandwidth can be chosen for it");
}

// The bandwidth of the rule in the library's units of the kernel: (d,), or
// with full=True the (d, d) covariance of a shared Gaussian kernel.
py::array_t<double> ruleBandwidth(const py::object& pointsObj, const py::object& weightsObj,
                                  const std::string& ruleName, const std::string& kernel, bool full,
                                  const py::object& nJobs) {
  const Points p = readPoints(pointsObj, "points");
  const std::vector<double> w = readWeights(weightsObj, p.n, "weights");
  // Comes before the rule runs, since a column without spread would give a bandwidth of zero.
  checkRulePoints(p, w);
  const bandwidth::Rule rule = readRule(ruleName);
  const uint32_t type = kernelType(kernel);
  if (full && !kernels::takesFullCovariance(type))
    badInput("a full covariance is a Gaussian kernel's (got kernel '" + kernel + "')");
  const unsigned threads = threadsFor(nJobs);
  const char* const noMaximum =
      ": the leave-one-out likelihood has no maximum between 1/1000 and 1000 times Scott's %s (it still "
      "rises "
      "at an end; points that are all duplicated make it grow as the bandwidth shrinks)";
  // Puts "covariance" or "bandwidth" in place of the %s. This is a plain string replacement, not a
  // printf format.
  auto message = [&](const char* what) {
    std::string m = std::string("points") + noMaximum;
    m.replace(m.find("%s"), 2, what);
    return m;
  };
  if (full) {
    auto out = newArray({py::ssize_t(p.d), py::ssize_t(p.d)});
    bandwidth::CovarianceOutcome outcome{};
    double* S = out.mutable_data();
    runReleased([&] { outcome = bandwidth::ruleCovariance(p.d, p.n, p.data(), w.data(), rule, threads, S); });
    if (outcome == bandwidth::CovarianceOutcome::Singular)
      badInput(
          "points: the weighted covariance of the points of positive weight is singular (they lie in a "
          "lower-dimensional subspace), so no full covariance can be chosen");
    if (outcome == bandwidth::CovarianceOutcome::NoMaximum) badInput(message("covariance"));
    return out;
  }
  auto out = newArray({py::ssize_t(p.d)});
  // Receives the kernel's standard deviations, which are used only in the message below. entries
  // receives the same choice in the kernel's own units.
  std::vector<double> sd(p.d);
  bool found = true;
  double* entries = out.mutable_data();
  runReleased([&] {
    found = bandwidth::ruleBandwidths(p.d, p.n, p.data(), w.data(), rule, type, threads, sd.data(), entries);
  });
  if (!found) badInput(message("bandwidth"));
  // A usable standard deviation can still have a bandwidth outside double's range: a Gaussian's is
  // a variance, so a deviation of 1e-170 squares to 0.
  for (uint32_t d = 0; d < p.d; ++d)
    if (!(std::isfinite(out.data()[d]) && out.data()[d] > 0))
      badInput("points: column " + std::to_string(d) + " gives a kernel standard deviation of " +
               values::format(sd[d], 3) + ", whose bandwidth (" + kernels::entryMeaning(type) + ") is " +
               values::format(out.data()[d], 3) +
               ", beyond the range of double precision; rescale the points");
  return out;
}

// ---- Products of densities ---------------------------------------------

// The densities of a product and the Python objects that own them (held for
// the call, so that no other thread can free one while it runs).
struct ProductInputs {
  // Views only, copied by value; the trees they point into belong to the objects in owners.
  std::vector<BallTreeDensity> trees;
  std::vector<py::object> owners;
};

// The views of a non-empty sequence of Gaussian densities of one dimension
// (diagonal bandwidths), each with a positive, finite total weight and
// variances whose products stay within double's range.
ProductInputs productDensities(const py::object& seq, const std::string& name) {
  // A Python string is a sequence too, so it is excluded by name to get this message and not one
  // about its first character.
  if (!py::isinstance<py::sequence>(seq) || py::isinstance<py::str>(seq))
    badType(name + " must be a sequence of densitytrees.Density objects");
  const py::sequence items = py::reinterpret_borrow<py::sequence>(seq);
  if (items.size() == 0) badInput(name + " must not be empty");
  if (items.size() > 0xFFFFFFFFu) badInput(name + " has too many densities");
  ProductInputs inputs;
  std::vector<BallTreeDensity>& trees = inputs.trees;
  for (size_t i = 0; i < items.size(); ++i) {
    const py::object item = items[i];
    // The Python package's density keeps this module's Density in its _tree attribute. Both the
    // wrapper and the bare object are accepted.
    py::object inner = py::hasattr(item, "_tree") ? py::object(item.attr("_tree")) : item;
    if (!py::isinstance<Density>(inner))
      badType(name + "[" + std::to_string(i) + "] must be a densitytrees.Density (got " +
              std::string(py::str(item.get_type().attr("__name__"))) + ")");
    const Density& d = inner.cast<const Density&>();
    if (d.full())
      badInput(name + "[" + std::to_string(i) +
               "] has a full covariance; products take densities with diagonal bandwidths");
    trees.push_back(d.view());
    // Holding the inner object keeps the tree alive even if another Python thread changes the
    // sequence or drops the wrapper while the GIL is released.
    inputs.owners.push_back(inner);
  }
  for (const BallTreeDensity& t : trees)
    if (!kernels::closedUnderProducts(t.type)) badInput(GAUSSIAN_ONLY);
  for (size_t i = 0; i < trees.size(); ++i) {
    const std::string which = name + "[" + std::to_string(i) + "]";
    if (trees[i].D != trees[0].D)
      badInput(which + " has dimension " + std::to_string(trees[i].D) + " but " + name +
               "[0] has dimension " + std::to_string(trees[0].D) +
               "; the densities of a product must have the same dimension");
    double total = 0.0;
    for (uint32_t leaf = trees[i].N; leaf < 2 * trees[i].N; ++leaf) {
      if (!(trees[i].weights[leaf] >= 0))
        badInput(which + ": point " + std::to_string(trees[i].perm[leaf]) + " has weight " +
                 num(trees[i].weights[leaf]) + "; a product needs non-negative weights");
      total += trees[i].weights[leaf];
    }
    if (!(total > 0) || !std::isfinite(total))
      badInput(which + ": the weights sum to " + num(total) + "; sampling needs a positive, finite total");
  }
  // The largest coordinate magnitude over all the densities, from their root boxes. It is needed
  // in full before the loop below, since each variance is tested against the farthest point of any
  // density.
  double farthest = 0.0;
  for (const BallTreeDensity& t : trees)
    for (uint32_t d = 0; d < t.D; ++d)
      farthest = std::fmax(farthest, std::fabs(t.centerOf(0)[d]) + t.rangeOf(0)[d]);
  // The mean of a product of Gaussians adds up one x/v term for each density. With each term below
  // this limit, the sum over all of them stays below a quarter of the largest double; for two
  // densities the limit is about 2.2e307.
  const double limit = DBL_MAX / (4.0 * double(trees.size()));
  for (size_t i = 0; i < trees.size(); ++i)
    for (uint32_t d = 0; d < trees[i].D; ++d) {
      const double vmin = trees[i].bandwidthMinOf(0)[d], vmax = trees[i].bandwidthMaxOf(0)[d];
      // Variances between 2^-510 and 2^510 have pairwise products between 2^-1020 and 2^1020,
      // which are normal doubles. A NaN anywhere fails the test.
      if (!(vmin >= 0x1p-510 && vmax <= 0x1p510 && farthest / vmin < limit))
        badInput(name + "[" + std::to_string(i) + "] has variances from " + values::format(vmin, 3) + " to " +
                 values::format(vmax, 3) + " in dimension " + std::to_string(d) + " (coordinates up to " +
                 values::format(farthest, 3) +
                 "): a product of Gaussians needs variances from 3e-154 to 3e153, and |x|/v below " +
                 values::format(limit, 3));
    }
  return inputs;
}

// Refuses a factor before multiplying by it, so the product never passes 2^32 - 1 and cannot wrap.
// For 65536 x 65536 the bound is 4294967295 / 65536 = 65535, which 65536 exceeds. Several callers
// ignore the result and want only the refusal.
uint64_t checkedProduct(std::initializer_list<uint64_t> factors, const std::string& what) {
  uint64_t product = 1;
  for (const uint64_t f : factors) {
    if (f != 0 && product > 0xFFFFFFFFull / f) badInput(what + " exceeds 2^32 - 1");
    product *= f;
  }
  return product;
}

enum class Sweep { Gibbs1, Gibbs2, Multiscale1, Multiscale2 };
Sweep readSweep(const std::string& name) {
  if (name == "gibbs1") return Sweep::Gibbs1;
  if (name == "gibbs2") return Sweep::Gibbs2;
  if (name == "multiscale1") return Sweep::Multiscale1;
  if (name == "multiscale2") return Sweep::Multiscale2;
  badInput("sampler must be 'gibbs1', 'gibbs2', 'multiscale1' or 'multiscale2' (got '" + name + "')");
}

// The uniform and normal variates a Gibbs sweep reads for Np samples of
// Niter iterations (what the sweep's table of variates says, per sample).
std::pair<uint64_t, uint64_t> gibbsBudget(Sweep sweep, const std::vector<BallTreeDensity>& trees, uint32_t Np,
                                          uint32_t Niter) {
  // Widening Niter first keeps it + 1 and it + 2 from wrapping at the largest 32-bit count.
  const uint64_t Ndens = trees.size(), D = trees[0].D, it = uint64_t(Niter);
  uint32_t maxN = 0;
  for (const BallTreeDensity& t : trees) maxN = std::max(maxN, t.N);
  // The number of levels follows from the larger of the sample count and the biggest density. The
  // single-scale sweeps have no levels, so L is 0 for them.
  const uint64_t L = (sweep == Sweep::Multiscale1 || sweep == Sweep::Multiscale2)
                         ? gibbs::multiscale::levelCount(Np > maxN ? Np : maxN) - 1
                         : 0;
  switch (sweep) {
    // For 2 densities in 3 dimensions, 100 samples and 5 iterations: 2 x 100 x 6 = 1200 uniforms
    // and 3 x 100 = 300 normals.
    case Sweep::Gibbs1:
      return {
          checkedProduct({Ndens, Np, it + 1}, "the number of uniform variates, Ndens x Np x (Niter + 1),"),
          checkedProduct({D, Np}, "the number of normal variates, D x Np,")};
    // The same example needs the same 1200 uniforms, but 3 x 100 x 6 = 1800 normals.
    case Sweep::Gibbs2:
      return {
          checkedProduct({Ndens, Np, it + 1}, "the number of uniform variates, Ndens x Np x (Niter + 1),"),
          checkedProduct({D, Np, it + 1}, "the number of normal variates, D x Np x (Niter + 1),")};
    // With L = 3 the example needs 2 x 100 x 7 x 4 = 5600 uniforms and 3 x 100 x 5 = 1500 normals.
    case Sweep::Multiscale1:
      return {checkedProduct({Ndens, Np, it + 2, L + 1},
                             "the number of uniform variates, Ndens x Np x (Niter + 2) x (L + 1),"),
              checkedProduct({D, Np, L + 2}, "the number of normal variates, D x Np x (L + 2),")};
    // Multiscale2. With L = 3 the example needs 2 x 100 x 6 x 4 = 4800 uniforms and 3 x 100 x 6 x
    // 4 = 7200 normals.
    default:
      return {checkedProduct({Ndens, Np, it + 1, L + 1},
                             "the number of uniform variates, Ndens x Np x (Niter + 1) x (L + 1),"),
              checkedProduct({D, Np, it + 1, L + 1},
                             "the number of normal variates, D x Np x (Niter + 1) x (L + 1),")};
  }
}

// A 1-D float64 array of exactly `count` variates: finite, and for uniforms
// strictly inside (0, 1), where the samplers' searches by weight stay inside
// their arrays.
Array variates(const py::object& obj, uint64_t count, const std::string& name, bool uniform) {
  // The returned array owns or shares the memory that the sampler reads, so callers keep it in a
  // local until the released call is over.
  Array a = realArray(obj, name);
  if (a.ndim() != 1 || uint64_t(a.shape(0)) != count)
    badInput(name + " must be a 1-D array of " + std::to_string(count) + " variates");
  requireFinite(a.data(), size_t(count), 1, name);
  if (uniform)
    for (size_t k = 0; k < size_t(count); ++k)
      if (!(a.data()[k] > 0 && a.data()[k] < 1))
        badInput(name + " must lie strictly between 0 and 1 (entry " + std::to_string(k) + " holds " +
                 num(a.data()[k]) + ")");
  return a;
}

// Tells Python how many uniforms and normals to draw for gibbsSample(). That function computes the
// same budget again and refuses arrays of any other length, so both must be given the same
// sampler, densities and counts.
py::tuple gibbsBudgetOf(const std::string& sampler, const py::object& densities, long long Np,
                        long long Niter) {
  const ProductInputs inputs = productDensities(densities, "densities");
  const std::vector<BallTreeDensity>& trees = inputs.trees;
  const uint32_t np = count32(Np, "n_samples"), niter = count32(Niter, "n_iter");
  const auto budget = gibbsBudget(readSweep(sampler), trees, np, niter);
  return py::make_tuple(budget.first, budget.second);
}

// Everything is checked and allocated while the GIL is held; the sweep then runs on raw pointers.
// inputs and the two variate arrays stay in scope until it returns, which keeps their memory
// alive.
py::tuple gibbsSample(const std::string& sampler, const py::object& densities, long long Np, long long Niter,
                      const py::object& uniformsObj, const py::object& normalsObj, const py::object& nJobs) {
  const ProductInputs inputs = productDensities(densities, "densities");
  const std::vector<BallTreeDensity>& trees = inputs.trees;
  const uint32_t np = count32(Np, "n_samples"), niter = count32(Niter, "n_iter");
  const Sweep sweep = readSweep(sampler);
  const auto budget = gibbsBudget(sweep, trees, np, niter);
  const Array uniforms = variates(uniformsObj, budget.first, "uniforms", true);
  const Array normals = variates(normalsObj, budget.second, "normals", false);
  const uint32_t Ndens = uint32_t(trees.size()), D = trees[0].D;
  auto points = newArray({py::ssize_t(np), py::ssize_t(D)});
  std::vector<uint32_t> labels(size_t(Ndens) * np);
  double* x = points.mutable_data();
  const unsigned threads = threadsFor(nJobs);
  runReleased([&] {
    using Run = void (*)(uint32_t, const BallTreeDensity*, uint32_t, uint32_t, double*, uint32_t*,
                         const double*, const double*, unsigned);
    // The casts bring the four functions to one pointer type, which the conditional needs. The
    // singlescale and multiscale namespaces use the same names, gibbs1 and gibbs2.
    const Run run = sweep == Sweep::Gibbs1        ? Run(gibbs::singlescale::gibbs1)
                    : sweep == Sweep::Gibbs2      ? Run(gibbs::singlescale::gibbs2)
                    : sweep == Sweep::Multiscale1 ? Run(gibbs::multiscale::gibbs1)
                                                  : Run(gibbs::multiscale::gibbs2);
    run(Ndens, trees.data(), np, niter, x, labels.data(), uniforms.data(), normals.data(), threads);
  });
  // 1-based labels to 0-based rows of each density's points.
  py::array_t<int64_t> rows({py::ssize_t(np), py::ssize_t(Ndens)});
  // Labels lie sample by sample with one entry per density, which is the row-major order of the
  // result: with 3 densities, label 7 is sample 2, density 1.
  for (size_t k = 0; k < labels.size(); ++k) rows.mutable_data()[k] = int64_t(labels[k]) - 1;
  return py::make_tuple(points, rows);
}

// Samples of the normalised product of the densities, exactly (tolerance
// None) or by the error-bounded multi-tree recursion; the thresholds are
// sorted here, whatever order they come in.
py::tuple productSample(const py::object& densities, const py::object& thresholdsObj,
                        const py::object& uniformsObj, const py::object& normalsObj,
                        const py::object& tolerance) {
  const ProductInputs inputs = productDensities(densities, "densities");
  const std::vector<BallTreeDensity>& trees = inputs.trees;
  const Array given = realArray(thresholdsObj, "thresholds");
  if (given.ndim() != 1) badInput("thresholds must be a 1-D array of uniform variates");
  const uint32_t Nsamp = count32(given.shape(0), "n_samples");
  // The sentinel added below makes the list one longer than the number of samples, and that length
  // has to fit in 32 bits too.
  if (Nsamp == 0xFFFFFFFFu) badInput("n_samples plus one exceeds 2^32 - 1");
  const uint32_t Ndens = uint32_t(trees.size()), D = trees[0].D;
  // Called only to refuse sizes beyond 32 bits before the outputs are allocated.
  checkedProduct({D, Nsamp}, "the sample output (dimension x n_samples)");
  checkedProduct({Ndens, Nsamp}, "the index output (densities x n_samples)");
  const bool exact = tolerance.is_none();
  double tol = 0.0;
  if (!exact) {
    tol = readTolerance(tolerance.cast<double>(), "rtol");
    checkedProduct({Ndens, Ndens, D}, "the pair coefficient tables (densities^2 x dimension)");
  }
  // A copy, because realArray() may have returned the caller's own array, and the sort and the
  // sentinel must not change it.
  std::vector<double> thresholds(given.data(), given.data() + Nsamp);
  // Runs before the sort, so the entry named is the caller's. It also keeps NaN out, which would
  // break the ordering that std::sort relies on.
  for (uint32_t s = 0; s < Nsamp; ++s)
    if (!(thresholds[s] >= 0 && thresholds[s] <= 1))
      badInput("thresholds must lie in [0, 1] (entry " + std::to_string(s) + " holds " + num(thresholds[s]) +
               ")");
  std::sort(thresholds.begin(), thresholds.end());
  thresholds.push_back(100.0);  // the sentinel above every threshold
  Array uniforms;
  // Only the approximate recursion reads uniforms. In exact mode the argument is ignored, whatever
  // it holds, and the library is given a null pointer.
  if (!exact) uniforms = variates(uniformsObj, uint64_t(Ndens) * Nsamp, "uniforms", true);
  const Array normals = variates(normalsObj, uint64_t(D) * Nsamp, "normals", false);
  auto samples = newArray({py::ssize_t(Nsamp), py::ssize_t(D)});
  std::vector<uint32_t> indices(size_t(Ndens) * Nsamp);
  ProductSampleBlocks blocks;
  blocks.Nsamp = Nsamp;
  blocks.thresholds = thresholds.data();
  blocks.uniforms = exact ? nullptr : uniforms.data();
  blocks.normals = normals.data();
  blocks.samples = samples.mutable_data();
  blocks.indices = indices.data();
  ProductSampleResult result;
  runReleased([&] {
    result = exact ? productSampleExact(trees.data(), Ndens, blocks)
                   : productSampleEpsilon(trees.data(), Ndens, tol, blocks);
  });
  // Fewer samples than thresholds means that the product's total mass could not cover them, for
  // instance when it underflows to 0. Nothing partial is returned.
  if (result.drawn != Nsamp)
    badInput("densities: the product of the densities has total mass " + num(result.total) +
             ", so no samples can be drawn (the densities may not overlap within double precision, or their "
             "weights are not positive and finite)");
  py::array_t<int64_t> rows({py::ssize_t(Nsamp), py::ssize_t(Ndens)});
  for (size_t k = 0; k < indices.size(); ++k) rows.mutable_data()[k] = int64_t(indices[k]) - 1;
  return py::make_tuple(samples, rows);
}

double squaredDifference(const py::object& p1, const py::object& p2, double rtol, const std::string& method,
                         const py::object& nJobs) {
  // Wrapping the pair in a tuple reuses the checks made for products, so both must be Gaussian,
  // diagonal, of one dimension and of positive total weight. Their messages call the two "(p1,
  // p2)[0]" and "(p1, p2)[1]".
  const ProductInputs inputs = productDensities(py::make_tuple(p1, p2), "(p1, p2)");
  const std::vector<BallTreeDensity>& trees = inputs.trees;
  operations::IntegralSettings settings;
  settings.method = readMethod(method);
  settings.tol = readTolerance(rtol, "rtol");
  settings.threads = threadsFor(nJobs);
  if (settings.method == operations::Method::Series)
    for (int i = 0; i < 2; ++i)
      if (trees[size_t(i)].variableBandwidth)
        badInput(std::string(i == 0 ? "p1" : "p2") +
                 " has per-point bandwidths; method 'series' takes densities with a shared bandwidth (use "
                 "'bounds')");
  double value = 0.0;
  runReleased([&] { value = operations::squaredDifferenceIntegral(trees[0], trees[1], settings); });
  return value;
}

// The weights on the probability simplex minimising 1/2 w'Qw - b'w.
py::array_t<double> reducedSetWeights(const py::object& QObj, const py::object& bObj,
                                      const std::string& method) {
  const Array Q = realArray(QObj, "Q");
  if (Q.ndim() != 2 || Q.shape(0) != Q.shape(1)) badInput("Q must be a square (N, N) matrix");
  const uint32_t N = count32(Q.shape(0), "Q's number of rows");
  requireFinite(Q.data(), size_t(N) * N, N, "Q");
  // The symmetry test below is relative to the largest entry, so scaling Q does not change its
  // outcome: with a largest entry of 2, pairs may differ by 2e-12.
  double largest = 0.0;
  for (size_t n = 0; n < size_t(N) * N; ++n) largest = std::fmax(largest, std::fabs(Q.data()[n]));
  for (size_t j = 0; j < N; ++j)
    for (size_t i = j + 1; i < N; ++i)
      if (std::fabs(Q.data()[i + N * j] - Q.data()[j + N * i]) > 1e-12 * largest)
        badInput("Q must be symmetric (Q[" + std::to_string(i) + ", " + std::to_string(j) +
                 "] = " + values::format(Q.data()[i * N + j], 17) + " but Q[" + std::to_string(j) + ", " +
                 std::to_string(i) + "] = " + values::format(Q.data()[j * N + i], 17) + ")");
  const Array b = realArray(bObj, "b");
  if (b.ndim() != 1 || uint64_t(b.shape(0)) != N)
    badInput("b must be a 1-D array of " + std::to_string(N) + " values");
  // b is divided by its sum to give the solvers' starting weights, so a negative entry would start
  // them outside the simplex.
  for (uint32_t i = 0; i < N; ++i)
    if (!(std::isfinite(b.data()[i]) && b.data()[i] >= 0))
      badInput("b must be finite and not negative (the solvers start from b / sum(b)); entry " +
               std::to_string(i) + " holds " + num(b.data()[i]));
  const bool pairwise = method == "pairwise";
  if (!pairwise && method != "multiplicative")
    badInput("method must be 'pairwise' or 'multiplicative' (got '" + method + "')");
  auto w = newArray({py::ssize_t(N)});
  double* ws = w.mutable_data();
  // Q is symmetric, so its row-major form is its column-major form.
  weights::SolverStatus status{};
  // status and the weights are written on the worker and read only after it has been joined.
  runReleased([&] {
    status =
        pairwise ? weights::SMO(Q.data(), b.data(), N, ws) : weights::multUpdate(Q.data(), b.data(), N, ws);
  });
  const std::string who = std::string("reduced_set_weights (") + (pairwise ? "SMO" : "multUpdate") + "): ";
  // Only a converged solve returns weights. Each other status raises ValueError with its own
  // reason, so every branch ends the function.
  switch (status) {
    case weights::SolverStatus::Converged: {
      double reached = 0, atStart = 0;
      // The solution is compared with the start b / sum(b), and the better one is kept in ws.
      // Ending above the start is only a warning, because the caller still gets valid weights.
      if (!weights::keepNoWorseThanStart(Q.data(), b.data(), N, ws, reached, atStart))
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     (who + "the iteration ended at an objective of " + values::format(reached, 17) +
                      ", above the " + values::format(atStart, 17) +
                      " of its start b / sum(b); the start is returned (the solvers need a symmetric kernel "
                      "matrix, 'multiplicative' one with positive entries)")
                         .c_str(),
                     1);
      return w;
    }
    case weights::SolverStatus::NonFiniteStart:
      badInput(
          who +
          "the starting weights b / sum(b) or their objective are not finite; b must have a non-zero sum "
          "and Q and b finite entries");
    case weights::SolverStatus::NonFiniteObjective:
      badInput(who +
               "the objective became NaN or infinite; every entry of Q*w must be non-zero (Q a kernel matrix "
               "with positive entries) and Q and b finite");
    // Covers the remaining outcome, in which the iteration limit was reached first.
    default:
      badInput(who + "the objective did not settle within " + std::to_string(weights::iterationLimit) +
               " iterations; Q should be a symmetric kernel matrix");
  }
}

}  // namespace

// The name here has to match the extension file's, since Python looks up the initialisation
// function by it. The argument names given below are the keywords Python callers can use, so
// renaming one breaks them.
PYBIND11_MODULE(_densitytrees, m) {
  m.doc() = "The densitytrees library's extension module; use the densitytrees package.";
  // Array arguments are taken as plain objects so that the readers above do the conversions and
  // can name the argument in their errors. No GIL-releasing guard is put on the methods, since
  // each reads its Python arguments first and releases the GIL itself.
  py::class_<Density>(m, "Density")
      .def(py::init<py::object, py::object, py::object, std::string, bool>(), py::arg("points"),
           py::arg("weights"), py::arg("bandwidth"), py::arg("kernel"), py::arg("full"))
      .def_property_readonly("dimension", &Density::dimension)
      .def_property_readonly("size", &Density::size)
      .def_property_readonly("kernel", &Density::kernel)
      .def_property_readonly("full", &Density::full)
      .def("points", &Density::points)
      .def("weights", &Density::weights)
      .def("bandwidth", &Density::bandwidth)
      .def("evaluate", &Density::evaluate, py::arg("locations"), py::arg("rtol"), py::arg("atol"),
           py::arg("method"), py::arg("log"), py::arg("n_jobs"))
      .def("sample", &Density::sample, py::arg("choice"), py::arg("offsets"), py::arg("n_jobs"))
      .def("gradient", &Density::gradient, py::arg("locations"), py::arg("kind"), py::arg("tol_eval"),
           py::arg("tol_grad"), py::arg("method"), py::arg("n_jobs"))
      .def("nearest", &Density::nearest, py::arg("queries"), py::arg("k"))
      .def("reduce", &Density::reduce, py::arg("m"), py::arg("n_jobs"))
      .def("entropy_direction", &Density::entropyDirection, py::arg("n_jobs"))
      .def("state", &Density::state);
  m.def("gibbs_budget", &gibbsBudgetOf, py::arg("sampler"), py::arg("densities"), py::arg("n_samples"),
        py::arg("n_iter"));
  m.def("gibbs_sample", &gibbsSample, py::arg("sampler"), py::arg("densities"), py::arg("n_samples"),
        py::arg("n_iter"), py::arg("uniforms"), py::arg("normals"), py::arg("n_jobs"));
  m.def("product_sample", &productSample, py::arg("densities"), py::arg("thresholds"), py::arg("uniforms"),
        py::arg("normals"), py::arg("tolerance"));
  m.def("squared_difference_integral", &squaredDifference, py::arg("p1"), py::arg("p2"), py::arg("rtol"),
        py::arg("method"), py::arg("n_jobs"));
  m.def("reduced_set_weights", &reducedSetWeights, py::arg("Q"), py::arg("b"), py::arg("method"));
  m.def("rule_bandwidth", &ruleBandwidth, py::arg("points"), py::arg("weights"), py::arg("rule"),
        py::arg("kernel"), py::arg("full"), py::arg("n_jobs"));
  m.def("thread_count", [] { return parallel::threadCount(); });
  // Tells the caller which variates sample() expects as offsets for a kernel: standard normals
  // when true, uniforms otherwise.
  m.def("kernel_offsets_are_normal",
        [](const std::string& kernel) { return kernels::normalVariates(kernelType(kernel)); });
}
