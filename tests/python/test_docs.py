"""The documentation works as pasted: the Python examples of doc/python.md
and README.md, the docstrings' examples, help() of every public name, the
picture's script and the install command of the docs."""

import doctest
import inspect
import os
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest

import densitytrees as dt

ROOT = pathlib.Path(os.environ.get("DT_ROOT", pathlib.Path(__file__).resolve().parents[2]))


def python_blocks(page):
    return re.findall(r"```python\n(.*?)```", (ROOT / page).read_text(), flags=re.S)


@pytest.mark.parametrize("page", ["doc/python.md", "README.md"])
def test_examples_run_as_pasted(page, monkeypatch):
    blocks = python_blocks(page)
    assert blocks, f"{page} has no Python examples"
    monkeypatch.chdir(ROOT)
    for block in blocks:  # each block in a fresh session, as pasted into one
        exec(compile(block, f"{page} example", "exec"), {"__name__": "__main__"})


def test_docstring_examples():
    for module in [dt, dt._core, dt._estimator, dt._products]:
        failed, _ = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
        assert failed == 0, module.__name__


def public_names():
    for name in dt.__all__:
        obj = getattr(dt, name)
        yield name, obj
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if not member.startswith("_") and (callable(value) or isinstance(value, property)):
                    yield f"{name}.{member}", value


@pytest.mark.parametrize("name,obj", list(public_names()), ids=[n for n, _ in public_names()])
def test_help_reads_well(name, obj):
    doc = inspect.getdoc(obj)
    assert doc and len(doc) > 20, f"{name} has no docstring"
    assert "TODO" not in doc
    pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_version_is_the_projects():
    assert dt.__version__ == (ROOT / "VERSION").read_text().strip()


def test_picture_script(tmp_path):
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "densitytreesPython.py"), str(tmp_path)],
                         capture_output=True, text=True, timeout=300, env=dict(os.environ, MPLBACKEND="Agg"))
    assert out.returncode == 0, out.stderr
    assert (tmp_path / "python_01_iris.png").stat().st_size > 10000


@pytest.mark.skipif(os.environ.get("DT_SANITIZED") == "1", reason="a sanitizer build tests its own extension")
def test_install_into_a_fresh_virtual_environment(tmp_path):
    """The install command of doc/python.md, in a new environment, without
    network: the package then imports from the environment, not the build."""
    page = (ROOT / "doc" / "python.md").read_text()
    assert "pip install --no-build-isolation ./python" in page
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", CMAKE_BUILD_PARALLEL_LEVEL="4")
    # A copy of the package folder's parent tree is not needed: pip builds in place, in a scratch build folder.
    build = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "./python"], cwd=ROOT,
                           env=env, capture_output=True, text=True, timeout=1200)
    assert build.returncode == 0, build.stdout[-3000:] + build.stderr[-3000:]
    check = subprocess.run([str(venv / "bin" / "python"), "-c",
                            "import densitytrees, numpy as np; print(densitytrees.__file__); "
                            "print(densitytrees.KernelDensity(bandwidth=0.5).fit(np.eye(3)).score(np.eye(3)))"],
                           cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert check.returncode == 0, check.stderr
    assert str(venv) in check.stdout.split("\n")[0]
