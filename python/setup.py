"""Builds the extension module velsork._velsork with the project's CMake:
configures the whole source tree (the directory above this one) in the
build's temporary directory and builds the one target, with the interpreter
that runs this build. The version is the project's."""

import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

PACKAGE_DIR = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = PACKAGE_DIR.parent


def project_version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(velsork VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(SOURCE_DIR), "-B", str(build), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "-DBUILD_TESTING=OFF", f"-DVELSORK_PYTHON={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_velsork"], check=True)
        built = next((build / "python" / "velsork").glob("_velsork*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


class SharedFiles(build_py):
    """Adds what the package shares with the project: the map generator as
    velsork/_genmap.py and the bundled maps as velsork/maps/."""

    def run(self):
        super().run()
        package = pathlib.Path(self.build_lib) / "velsork"
        shutil.copyfile(SOURCE_DIR / "tools" / "velsork-genmap" / "genmap.py", package / "_genmap.py")
        (package / "maps").mkdir(exist_ok=True)
        for source in (SOURCE_DIR / "maps").glob("*.json"):
            shutil.copyfile(source, package / "maps" / source.name)


setup(version=project_version(), ext_modules=[Extension("velsork._velsork", sources=[])],
      cmdclass={"build_ext": CMakeBuild, "build_py": SharedFiles})
