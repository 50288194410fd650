"""The portable archives and the checksums in dist/.

Each archive, unpacked with Python's own zipfile and tarfile (not with the tools that made it), must
hold exactly one folder, the bundle, identical to the shipped one file for file and byte for byte (the
Windows module as built, the Linux module stripped as the Debian package ships it), with no entry
that would land outside the folder it is unpacked into. SHA256SUMS must list exactly the
four packages and verify with sha256sum -c.
"""

import hashlib
import io
import os
import stat
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

from velmorine_test import packages as pc
from velmorine_test import product

ARCHIVES = [
    # file, built bundle, the module inside it
    (pc.WIN_ZIP, os.environ.get("VELMORINE_WIN_BUNDLE", ""), "Contents/x86_64-win/" + product.BUNDLE),
    (pc.LINUX_TGZ, os.environ.get("VELMORINE_LINUX_BUNDLE", ""), "Contents/x86_64-linux/" + product.NAME + ".so"),
]


def entry_names(path):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return archive.namelist()
    with tarfile.open(path) as archive:
        return archive.getnames()


def unpack(path, into):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            archive.extractall(into)
    else:
        # The "data" filter refuses links and devices where Python has it; the names are checked anyway.
        options = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        with tarfile.open(path) as archive:
            archive.extractall(into, **options)


class Archives(unittest.TestCase):

    def test_each_archive_is_the_built_bundle_alone(self):
        for name, built, module in ARCHIVES:
            with self.subTest(name):
                path = pc.dist_file(name)
                names = entry_names(path)
                for entry in names:
                    parts = entry.replace("\\", "/").split("/")
                    self.assertFalse(entry.startswith("/") or ".." in parts, "entry %r leaves the folder" % entry)
                tops = {entry.replace("\\", "/").split("/")[0] for entry in names}
                self.assertEqual(tops, {pc.BUNDLE}, "what the archive's top holds")

                with tempfile.TemporaryDirectory(prefix="velmorine-archive-") as into:
                    unpack(path, into)
                    self.assertEqual(os.listdir(into), [pc.BUNDLE])
                    bundle = os.path.join(into, pc.BUNDLE)
                    self.assertTrue(os.path.isfile(os.path.join(bundle, module)), "no module at " + module)
                    expected, unpacked = pc.tree(built), pc.tree(bundle)
                    self.assertEqual(unpacked, expected, "the unpacked bundle differs from the built one: "
                                     + pc.tree_difference(expected, unpacked))
                    if name.endswith(".tar.gz"):
                        # Unpacked by a user into ~/.vst3, the module must be readable by everyone.
                        mode = os.stat(os.path.join(bundle, module)).st_mode
                        self.assertTrue(mode & stat.S_IROTH, "the module is not world-readable")

    def test_the_linux_archive_and_the_debian_package_ship_the_same_stripped_module(self):
        module = "Contents/x86_64-linux/" + product.NAME + ".so"
        with tarfile.open(pc.dist_file(pc.LINUX_TGZ)) as archive:
            from_archive = archive.extractfile(pc.BUNDLE + "/" + module).read()
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", pc.dist_file(pc.DEB)], stdout=subprocess.PIPE, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as package:
            from_package = package.extractfile("./usr/lib/vst3/" + pc.BUNDLE + "/" + module).read()
        self.assertEqual(hashlib.sha256(from_archive).hexdigest(), hashlib.sha256(from_package).hexdigest(),
                         "the archive's module and the package's differ")
        # Stripped: no symbol table, as Debian ships binaries.
        with tempfile.NamedTemporaryFile(suffix=".so") as f:
            f.write(from_archive)
            f.flush()
            sections = subprocess.run(["readelf", "--section-headers", "--wide", f.name], stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertNotIn(".symtab", sections)
        self.assertIn(".dynsym", sections)

    def test_checksums_list_the_four_packages_and_verify(self):
        with open(pc.dist_file("SHA256SUMS")) as f:
            listed = [line.split(None, 1)[1].strip().lstrip("*") for line in f if line.strip()]
        self.assertEqual(sorted(listed), sorted(pc.PACKAGES))
        result = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=pc.DIST,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))


if __name__ == "__main__":
    pc.require(*(pc.dist_file(name) for name in pc.PACKAGES + ["SHA256SUMS"]))
    unittest.main(verbosity=2)
