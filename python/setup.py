"""Builds the deltawright package over the installed libdeltawright.

The library's header and shared library are found with pkg-config
(deltawright.pc), or where DELTAWRIGHT_INCLUDE_DIR and DELTAWRIGHT_LIBRARY_DIR
say (lists of folders; the build tree, for the tests). Nothing is fetched: install with
``pip install --no-build-isolation ./python``.
"""

import os
import shlex
import subprocess

from setuptools import Extension, setup


def pkg_config(flag: str) -> list:
    try:
        out = subprocess.run(
            ["pkg-config", flag, "deltawright"], check=True, capture_output=True, text=True
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    return [word[2:] for word in shlex.split(out)]


def from_environment(name: str) -> list:
    return [d for d in os.environ.get(name, "").split(os.pathsep) if d]


include_dirs = from_environment("DELTAWRIGHT_INCLUDE_DIR") or pkg_config("--cflags-only-I")
library_dirs = from_environment("DELTAWRIGHT_LIBRARY_DIR") or pkg_config("--libs-only-L")

setup(
    name="deltawright",
    version="1.0.0",
    description="Positional binary patches: libdeltawright from Python",
    packages=["deltawright"],
    package_data={"deltawright": ["py.typed"]},
    ext_modules=[
        Extension(
            "deltawright._native",
            sources=["deltawright/_native.c"],
            include_dirs=include_dirs,
            library_dirs=library_dirs,
            libraries=["deltawright"],
        )
    ],
    python_requires=">=3.9",
)
