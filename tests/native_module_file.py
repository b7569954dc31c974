"""Where the installed extension file is, found without importing the tamso package."""

import glob
import importlib.util
import os


def native_module_path():
    (package_dir,) = importlib.util.find_spec("tamso").submodule_search_locations
    (path,) = glob.glob(os.path.join(package_dir, "_tamso_native.*"))
    return path
