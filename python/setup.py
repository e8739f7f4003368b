"""Builds the densitytrees package: the _densitytrees extension by the
project's CMake (the library under treecore/ and the adapter under
host/python/), and the pure-Python layer beside it."""

import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
             "-DDT_OCTAVE=OFF", "-DDT_TESTS=OFF", "-DDT_BENCH=OFF", "-DDT_PYTHON=ON",
             f"-DPython_EXECUTABLE={sys.executable}"],
            check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_densitytrees", "-j", jobs], check=True)
        built = next((build / "python" / "densitytrees").glob("_densitytrees*.so"))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(
    name="densitytrees",
    version=(ROOT / "VERSION").read_text().strip(),
    description="Kernel density estimates on ball trees with hard error bounds",
    packages=["densitytrees"],
    python_requires=">=3.9",
    install_requires=["numpy"],
    ext_modules=[CMakeExtension("densitytrees._densitytrees")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
