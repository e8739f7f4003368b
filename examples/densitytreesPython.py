"""The Python package's picture: Fisher's iris petals as a density (contours,
flowers and samples), and the error of log-densities out to the far
tails in 5-D beside scikit-learn's.

    PYTHONPATH=build/python /usr/bin/python3 examples/densitytreesPython.py [folder]

writes python_01_iris.png to the folder (doc/images by default).
"""

import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import densitytrees as dt  # noqa: E402

here = pathlib.Path(__file__).resolve().parent
out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "doc" / "images"
iris = np.loadtxt(here / "data" / "iris_petals.txt", comments="%")
petals = iris[:, :2]

kde = dt.KernelDensity(bandwidth="scott", rtol=1e-3).fit(petals)
length, width = np.meshgrid(np.linspace(0.5, 7.5, 141), np.linspace(-0.4, 3, 69))
grid = np.column_stack([length.ravel(), width.ravel()])
f = np.exp(kde.score_samples(grid)).reshape(length.shape)
samples = kde.sample(300, random_state=1)

fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.6))
left.contour(length, width, f, 10, cmap="viridis")
for species, marker in zip([1, 2, 3], ["o", "s", "^"]):
    rows = iris[:, 2] == species
    left.plot(petals[rows, 0], petals[rows, 1], marker, ms=3, mfc="none", color="k")
left.plot(samples[:, 0], samples[:, 1], ".", ms=2, color="tab:red", label="300 samples")
left.set_xlabel("petal length (cm)")
left.set_ylabel("petal width (cm)")
left.set_title("iris petals: KernelDensity(bandwidth='scott')")
left.legend(loc="lower right")

# 5-D normal data, at locations in random directions out to the far tails: the error of
# each log-density against the exact one (a log-sum-exp in NumPy), both
# estimators asked for a relative error of 1e-3.
from sklearn.neighbors import KernelDensity as SkKDE  # noqa: E402

rng = np.random.default_rng(2)
X = rng.normal(size=(5000, 5))
h = 0.3
r = np.sort(rng.uniform(0, 30, 2000))
u = rng.normal(size=(2000, 5))
ray = r[:, None] * u / np.linalg.norm(u, axis=1, keepdims=True)
e = -0.5 * ((ray[:, None, :] - X[None, :, :]) ** 2).sum(axis=2) / h**2
top = e.max(axis=1)
exact = top + np.log(np.exp(e - top[:, None]).sum(axis=1)) - np.log(5000) - 2.5 * np.log(2 * np.pi * h**2)
ours = dt.KernelDensity(bandwidth=h, rtol=1e-3).fit(X).score_samples(ray)
theirs = SkKDE(bandwidth=h, rtol=1e-3).fit(X).score_samples(ray)
right.semilogy(r, np.abs(theirs - exact) + 1e-16, ".", ms=3, color="tab:orange", label="scikit-learn KernelDensity")
right.semilogy(r, np.abs(ours - exact) + 1e-16, ".", ms=3, color="tab:blue", label="densitytrees KernelDensity")
right.axhline(1e-3, color="0.4", ls="--", lw=1, label="rtol = 1e-3")
right.set_xlabel("distance from the data's centre (5-D normal data, 5000 points)")
right.set_ylabel("|log p - exact log p|")
worst = np.max(np.abs(theirs - exact)), np.max(np.abs(ours - exact))
right.set_title(f"5-D far tails at rtol=1e-3: largest error\n{worst[0]:.2g} (scikit-learn), {worst[1]:.1g} (densitytrees)")
right.legend(loc="upper left")
fig.tight_layout()
out.mkdir(parents=True, exist_ok=True)
fig.savefig(out / "python_01_iris.png", dpi=110)
print(out / "python_01_iris.png")
