"""The product's name, maker and version as CMake states them (velmorine_add_python_test puts them
in every Python test's environment): the tests check the built files against these, not a copy."""

import os

NAME = os.environ["VELMORINE_PRODUCT_NAME"]
COMPANY = os.environ["VELMORINE_COMPANY_NAME"]
VERSION = os.environ["VELMORINE_VERSION"]

# The bundle's folder, and the module inside it on Windows, are named after the product.
BUNDLE = NAME + ".vst3"
# File names spell the name with hyphens (packaging/CMakeLists.txt).
FILE_NAME = NAME.replace(" ", "-")


def version_numbers():
    """The version as Windows' four numbers: major, minor, patch, 0."""
    return [int(n) for n in VERSION.split(".")] + [0]
