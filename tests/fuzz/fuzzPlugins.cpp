#include "fuzz/fuzzPlugins.h"

#include <cstring>

namespace fuzz {

Value Value::doubles(size_t m, size_t n, std::vector<double> values) {
  Value v;
  v.kind = Double;
  v.m = m;
  v.n = n;
  v.num = std::move(values);
  v.num.resize(m * n, 0.0);
  return v;
}

Value Value::uint32s(size_t m, size_t n, std::vector<double> values) {
  Value v = doubles(m, n, std::move(values));
  v.kind = Uint32;
  return v;
}

Value Value::text(const std::string& s) {
  Value v;
  v.kind = Char;
  v.m = s.empty() ? 0 : 1;
  v.n = s.size();
  v.chars = s;
  return v;
}

Value Value::cell(std::vector<Value> cells) {
  Value v;
  v.kind = Cell;
  v.m = cells.empty() ? 0 : 1;
  v.n = cells.size();
  v.cells = std::move(cells);
  return v;
}

Value Value::structure(std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.kind = Struct;
  v.m = v.n = 1;
  v.fields = std::move(fields);
  return v;
}

Value Value::from(const mxArray* a) {
  Value v;
  v.m = mxGetM(a);
  v.n = mxGetN(a);
  const mxClassID cls = mxGetClassID(a);
  if (cls == mxDOUBLE_CLASS || cls == mxUINT32_CLASS) {
    v.kind = cls == mxDOUBLE_CLASS ? Double : Uint32;
    const size_t count = v.m * v.n;
    v.num.resize(count);
    for (size_t i = 0; i < count; ++i)
      v.num[i] = cls == mxDOUBLE_CLASS ? static_cast<const double*>(mxGetData(a))[i]
                                       : static_cast<const uint32_t*>(mxGetData(a))[i];
  } else if (cls == mxCELL_CLASS) {
    v.kind = Cell;
    for (size_t i = 0; i < v.m * v.n; ++i) v.cells.push_back(from(mxGetCell(a, i)));
  } else if (cls == mxCHAR_CLASS) {
    v.kind = Char;
    v.chars.assign(v.n, 'x');
  } else {
    v.kind = cls == mxSTRUCT_CLASS ? Struct : Object;
    if (v.kind == Object) v.className = mxGetClassName(a);
    for (int f = 0; f < mxGetNumberOfFields(a); ++f) {
      const char* name = mxGetFieldNameByNumber(a, f);
      v.fields.emplace_back(name, from(mxGetField(a, 0, name)));
    }
  }
  return v;
}

Value* Value::field(const std::string& name) {
  for (auto& f : fields)
    if (f.first == name) return &f.second;
  return nullptr;
}

const Value* Value::field(const std::string& name) const {
  return const_cast<Value*>(this)->field(name);
}

void Value::resize(size_t rows, size_t cols) {
  std::vector<double> out(rows * cols, 0.5);
  for (size_t j = 0; j < std::min(cols, n); ++j)
    for (size_t i = 0; i < std::min(rows, m); ++i) out[j * rows + i] = num[j * m + i];
  m = rows;
  n = cols;
  num = std::move(out);
}

embedded::Array Value::toArray() const {
  switch (kind) {
    case Double: return embedded::doubleMatrix(m, n, num);
    case Uint32: {
      std::vector<uint32_t> u(num.size());
      for (size_t i = 0; i < num.size(); ++i) u[i] = static_cast<uint32_t>(num[i]);
      return embedded::uint32Matrix(m, n, u);
    }
    case Char: return embedded::text(chars);
    case Cell: {
      embedded::Array c(mxCreateCellMatrix(m, n));
      for (size_t i = 0; i < cells.size() && i < m * n; ++i) mxSetCell(c.get(), i, cells[i].toArray().release());
      return c;
    }
    default: {
      std::vector<const char*> names;
      for (const auto& f : fields) names.push_back(f.first.c_str());
      embedded::Array s(mxCreateStructMatrix(1, 1, int(names.size()), names.data()));
      for (const auto& f : fields) mxSetField(s.get(), 0, f.first.c_str(), f.second.toArray().release());
      if (kind == Object) return embedded::object(className, std::move(s));
      return s;
    }
  }
}

std::string expectShape(const mxArray* a, mxClassID cls, size_t m, size_t n, const char* what) {
  if (a == nullptr) return std::string(what) + " missing";
  if (mxGetClassID(a) != cls || mxGetM(a) != m || mxGetN(a) != n)
    return std::string(what) + " is " + std::to_string(mxGetM(a)) + " x " + std::to_string(mxGetN(a)) + " " +
           mxGetClassName(a) + ", expected " + std::to_string(m) + " x " + std::to_string(n);
  return "";
}

namespace {

std::vector<double> uniform(std::mt19937_64& gen, size_t count, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(count);
  for (double& x : v) x = u(gen);
  return v;
}

// A density structure made by densityBuild from small random inputs.
Value randomDensity(std::mt19937_64& gen, size_t D, size_t N, bool perPoint, double type = 0) {
  embedded::Plugin build("densityBuild");
  embedded::Array p = embedded::doubleMatrix(D, N, uniform(gen, D * N, -2, 2));
  embedded::Array w = embedded::doubleMatrix(1, N, uniform(gen, N, 0.1, 1));
  const size_t cols = perPoint ? N : 1;
  embedded::Array bw = embedded::doubleMatrix(D, cols, uniform(gen, D * cols, 0.05, 0.5));
  embedded::Array t = embedded::scalar(type);
  auto out = build.call(1, {p.get(), w.get(), bw.get(), t.get()});
  return Value::from(out[0].get());
}

// N of a structure value, or 0 when it is unreadable (then no call succeeds).
size_t countOf(const Value& v, const char* name) {
  const Value* f = v.field(name);
  return (f && !f->num.empty()) ? size_t(f->num[0]) : 0;
}

std::string checkTree(const Call& call, const std::vector<embedded::Array>& out, size_t extraFields) {
  if (out.empty()) return "no output";
  const mxArray* t = out[0].get();
  if (!mxIsStruct(t)) return "output is not a structure";
  if (size_t(mxGetNumberOfFields(t)) != 10 + extraFields) return "wrong number of fields";
  const Value& points = call.inputs[0];
  return expectShape(mxGetField(t, 0, "centers"), mxDOUBLE_CLASS, points.m, 2 * points.n, "centers");
}

std::vector<PluginSpec> makeSpecs() {
  std::vector<PluginSpec> specs;
  specs.push_back({"ballTreeBuild",
                   [](std::mt19937_64& gen) {
                     const size_t D = 1 + gen() % 3, N = gen() % 12;
                     return Call{1, {Value::doubles(D, N, uniform(gen, D * N, -1, 1)),
                                     Value::doubles(1, N, uniform(gen, N, 0, 1))}};
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) { return checkTree(c, out, 0); },
                   nullptr});
  specs.push_back({"densityBuild",
                   [](std::mt19937_64& gen) {
                     const size_t D = 1 + gen() % 3, N = 1 + gen() % 12;
                     const size_t cols = gen() % 2 ? N : 1;
                     Call c{1,
                            {Value::doubles(D, N, uniform(gen, D * N, -1, 1)), Value::doubles(1, N, uniform(gen, N, 0, 1)),
                             Value::doubles(D, cols, uniform(gen, D * cols, 0.1, 1))}};
                     if (gen() % 2) c.inputs.push_back(Value::scalar(double(gen() % 3)));
                     return c;
                   },
                   [](const Call& c, const std::vector<embedded::Array>& out) { return checkTree(c, out, 3); },
                   nullptr});
  (void)randomDensity;
  (void)countOf;
  return specs;
}

}  // namespace

const std::vector<PluginSpec>& pluginSpecs() {
  static const std::vector<PluginSpec> specs = makeSpecs();
  return specs;
}

}  // namespace fuzz
