"""What the package tests share: where the packages and the built bundles are, and a folder's
contents as a comparable value.

The environment comes from tests/package/CMakeLists.txt: VELMORINE_DIST (dist/, where scripts/package
writes), VELMORINE_LINUX_BUNDLE and VELMORINE_WIN_BUNDLE (the built bundles); the names and the
version from the product's facts (velmorine_test.product).
"""

import hashlib
import os
import sys

from velmorine_test import product
from velmorine_test.product import FILE_NAME, VERSION

SKIP = 77   # CTest's SKIP_RETURN_CODE for these tests

DIST = os.environ.get("VELMORINE_DIST", "")
BUNDLE = product.BUNDLE

INSTALLER = "%s-%s-win64-setup.exe" % (FILE_NAME, VERSION)
WIN_ZIP = "%s-%s-win64.zip" % (FILE_NAME, VERSION)
DEB = "%s_%s_amd64.deb" % (FILE_NAME.lower(), VERSION)
LINUX_TGZ = "%s-%s-linux-x86_64.tar.gz" % (FILE_NAME, VERSION)
PACKAGES = [INSTALLER, WIN_ZIP, DEB, LINUX_TGZ]


def dist_file(name):
    return os.path.join(DIST, name)


def require(*paths):
    """Exits with SKIP when an artefact is missing: scripts/package makes them (scripts/test runs it)."""
    for path in paths:
        if not os.path.exists(path):
            print("skipped: %s is missing; scripts/package makes it (scripts/test runs it)" % path)
            sys.exit(SKIP)


def tree(root):
    """{relative path: SHA-256 of a file's bytes, or "dir"} for everything under root."""
    result = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            result[os.path.relpath(os.path.join(folder, name), root)] = "dir"
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                result[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return result


def tree_difference(expected, actual):
    """A short description of how two trees differ, for an assertion message."""
    missing = sorted(set(expected) - set(actual))
    extra = sorted(set(actual) - set(expected))
    changed = sorted(p for p in set(expected) & set(actual) if expected[p] != actual[p])
    return "missing %s, unexpected %s, different %s" % (missing, extra, changed)
