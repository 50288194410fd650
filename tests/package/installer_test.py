"""The Windows installer, run under Wine as a user or a deployment script runs it.

A private Wine prefix, made anew for each run, stands in for a fresh Windows machine: the installer
installs silently over an older version (made here with CPack from the same script, a lower version
and a bundle with a file that the new version does not have), then over itself; an older installer
refuses to replace it. The installed bundle must be the built one, byte for byte, in the 64-bit
Common Files, registered in the 64-bit registry view; our Windows test host loads it from there and
its stream reaches python3-websockets on Linux bit for bit. The silent uninstaller then removes
exactly what was installed, while another bundle in the same VST3 folder stays as it was.

Environment (tests/package/CMakeLists.txt): velmorine_test.packages', plus VELMORINE_WINE, VELMORINE_WINESERVER,
VELMORINE_WIN_HOST, VELMORINE_WINDOWS_TREE (for CPack's configuration) and WINEPREFIX.
"""

import asyncio
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import pefile

from velmorine_test import packages as pc
from velmorine_test import product
from velmorine_test import stream
from velmorine_test import wine as wine_host

WINE = os.environ.get("VELMORINE_WINE", "")
WINESERVER = os.environ.get("VELMORINE_WINESERVER", "")
WIN_HOST = os.environ.get("VELMORINE_WIN_HOST", "")
WINDOWS_TREE = os.environ.get("VELMORINE_WINDOWS_TREE", "")
BUILT_BUNDLE = os.environ.get("VELMORINE_WIN_BUNDLE", "")
PREFIX = os.environ.get("WINEPREFIX", "")
# Every program runs headless but for the pages a person sees, which need the display (run-test's).
DISPLAY = os.environ.get("DISPLAY", "")

WINE_TIMEOUT = 300
OLDER_VERSION = "0.0.1"
REFUSED_DOWNGRADE = 3   # the installer's exit code when a newer version is installed

UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product.NAME
WIN_VST3 = r"C:\Program Files\Common Files\VST3"
WIN_MODULE = "\\".join([WIN_VST3, pc.BUNDLE, "Contents", "x86_64-win", pc.BUNDLE])
WIN_UNINSTALLER = "\\".join([r"C:\Program Files", product.COMPANY, product.NAME, "Uninstall.exe"])


def drive_c(*parts):
    return os.path.join(PREFIX, "drive_c", *parts)


VST3_DIR = drive_c("Program Files", "Common Files", "VST3")
INSTALLED_BUNDLE = os.path.join(VST3_DIR, pc.BUNDLE)
COMPANY_DIR = drive_c("Program Files", product.COMPANY)
UNINSTALLER = os.path.join(COMPANY_DIR, product.NAME, "Uninstall.exe")
PROGRAM_FILES_X86 = drive_c("Program Files (x86)")


def wine_environment():
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDLLOVERRIDES="mscoree,mshtml=", WINEDEBUG="-all")
    env.pop("DISPLAY", None)
    return env


def wine(*args):
    """Runs a Windows program and waits for every process of the prefix to end (an NSIS uninstaller
    hands over to a copy of itself and returns at once). Returns (exit code, output)."""
    result = subprocess.run([WINE, *args], env=wine_environment(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=WINE_TIMEOUT)
    subprocess.run([WINESERVER, "-w"], env=wine_environment(), timeout=WINE_TIMEOUT)
    return result.returncode, result.stdout.decode(errors="replace")


def page_text(program, *args):
    """The texts of the first page that a program shows a person (its window and every control in
    it), read by our Windows host on the display the test was started with; the program is then
    ended, and the temporary folders that an ended NSIS program leaves are removed."""
    env = dict(wine_environment(), DISPLAY=DISPLAY)
    temp = drive_c("users", os.environ.get("USER", "root"), "Temp")
    before = set(os.listdir(temp)) if os.path.isdir(temp) else set()
    shown = subprocess.Popen([WINE, program, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        reader = subprocess.run([WINE, WIN_HOST, "pagetext", product.NAME, "120"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=WINE_TIMEOUT)
        shown.wait(WINE_TIMEOUT)
    finally:
        if shown.poll() is None:
            shown.kill()
    subprocess.run([WINESERVER, "-w"], env=env, timeout=WINE_TIMEOUT)
    for name in set(os.listdir(temp)) - before if os.path.isdir(temp) else []:
        shutil.rmtree(os.path.join(temp, name), ignore_errors=True)
    text = reader.stdout.decode(errors="replace")
    assert reader.returncode == 0, text
    return text


def registry(view):
    """The uninstall entry's values in one registry view (64 or 32), or None when it has none."""
    code, output = wine("reg", "query", UNINSTALL_KEY, "/reg:%d" % view)
    if code != 0:
        return None
    values = {}
    for line in output.splitlines():
        match = re.match(r"^\s{4}(\S.*?)\s{4}(REG_\w+)\s{4}(.*)$", line)
        if match:
            name, kind, value = match.groups()
            values[name] = int(value, 16) if kind == "REG_DWORD" else value
    return values


def make_prefix():
    shutil.rmtree(PREFIX, ignore_errors=True)
    os.makedirs(PREFIX)
    subprocess.run([WINE, "wineboot", "--init"], env=wine_environment(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=WINE_TIMEOUT, check=True)
    subprocess.run([WINESERVER, "-w"], env=wine_environment(), timeout=WINE_TIMEOUT)


def remove_prefix():
    """A prefix is some 700 MB; each run makes its own."""
    subprocess.run([WINESERVER, "-k"], env=wine_environment(), timeout=WINE_TIMEOUT)
    subprocess.run([WINESERVER, "-w"], env=wine_environment(), timeout=WINE_TIMEOUT)
    shutil.rmtree(PREFIX, ignore_errors=True)


def make_older_installer(folder):
    """An installer of the same script for OLDER_VERSION, whose bundle has a changed module and a file
    that the current bundle lacks: after an upgrade neither may be left."""
    stage = os.path.join(folder, "stage", pc.BUNDLE)
    shutil.copytree(BUILT_BUNDLE, stage)
    with open(os.path.join(stage, "Contents", "x86_64-win", pc.BUNDLE), "ab") as module:
        module.write(b"an older build")
    os.makedirs(os.path.join(stage, "Contents", "Resources"))
    with open(os.path.join(stage, "Contents", "Resources", "only-in-the-older-version.txt"), "w") as f:
        f.write("left behind if the upgrade does not replace the bundle\n")
    subprocess.run(["cpack", "--config", os.path.join(WINDOWS_TREE, "CPackConfig.cmake"), "-G", "NSIS",
                    "-D", "CPACK_PACKAGE_VERSION=" + OLDER_VERSION,
                    "-D", "CPACK_VELMORINE_VERSION_4=" + OLDER_VERSION + ".0",
                    "-D", "CPACK_VELMORINE_FILE_BASE=older",
                    "-D", "CPACK_OUTPUT_FILE_PREFIX=" + os.path.join(folder, "out"),
                    "-D", "CPACK_PACKAGE_DIRECTORY=" + os.path.join(folder, "cpack"),
                    "-D", "CPACK_INSTALL_CMAKE_PROJECTS=",
                    "-D", "CPACK_INSTALLED_DIRECTORIES=%s;%s" % (stage, pc.BUNDLE)],
                   cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True, timeout=WINE_TIMEOUT)
    return os.path.join(folder, "out", "older-win64-setup.exe"), pc.tree(stage)


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            if entry.Key == b"StringFileInfo":
                for table in entry.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def manifest(pe):
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
            data = kind.directory.entries[0].directory.entries[0].data.struct
            return pe.get_data(data.OffsetToData, data.Size).decode(errors="replace")
    return ""


class InstallerFile(unittest.TestCase):
    """What Windows reads from the installer before it runs: a 64-bit program, asking for an
    administrator, that says who made it and what version it installs."""

    def test_64_bit_program_with_version_information_that_asks_for_an_administrator(self):
        for name, path in [("installer", pc.dist_file(pc.INSTALLER))]:
            pe = pefile.PE(path)
            self.assertEqual(pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], name)
            self.assertEqual(pe.OPTIONAL_HEADER.Magic, 0x20B, name + " is PE32+")
            strings = version_strings(pe)
            for key, value in [("ProductName", product.NAME), ("CompanyName", product.COMPANY),
                               ("ProductVersion", pc.VERSION), ("FileVersion", pc.VERSION)]:
                self.assertEqual(strings.get(key), value, "%s version resource %s" % (name, key))
            fixed = pe.VS_FIXEDFILEINFO[0]
            numbers = [int(n) for n in pc.VERSION.split(".")] + [0]
            self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS),
                             ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3]), "numeric version")
            self.assertRegex(manifest(pe), r'requestedExecutionLevel\s+level="requireAdministrator"')


class InstallerUnderWine(unittest.TestCase):
    """Install, upgrade, use and uninstall in a fresh prefix, in that order."""

    def setUp(self):
        make_prefix()
        self.addCleanup(remove_prefix)
        self.work = tempfile.TemporaryDirectory(prefix="velmorine-installer-")
        self.addCleanup(self.work.cleanup)

    def assert_installed_is_built(self, step):
        self.assertTrue(os.path.isdir(INSTALLED_BUNDLE), step + ": no bundle in the 64-bit Common Files\\VST3")
        built, installed = pc.tree(BUILT_BUNDLE), pc.tree(INSTALLED_BUNDLE)
        self.assertEqual(installed, built, step + ": the installed bundle is not the built one: "
                         + pc.tree_difference(built, installed))

    def assert_registered(self, step):
        values = registry(64)
        self.assertIsNotNone(values, step + ": no uninstall entry in the 64-bit registry view")
        size_kb = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(INSTALLED_BUNDLE) for f in fs) // 1024
        self.assertEqual({k: values.get(k) for k in ("DisplayName", "Publisher", "DisplayVersion", "UninstallString",
                                                      "QuietUninstallString", "NoModify", "NoRepair")},
                         {"DisplayName": product.NAME, "Publisher": product.COMPANY, "DisplayVersion": pc.VERSION,
                          "UninstallString": '"%s"' % WIN_UNINSTALLER,
                          "QuietUninstallString": '"%s" /S' % WIN_UNINSTALLER,
                          "NoModify": 1, "NoRepair": 1}, step)
        self.assertEqual(values.get("DisplayIcon"), '"%s",0' % WIN_UNINSTALLER, step + ": the entry's icon")
        # Kilobytes of what was installed: at least the bundle, and not wildly more.
        self.assertGreaterEqual(values.get("EstimatedSize", 0), size_kb, step + ": EstimatedSize")
        self.assertLess(values.get("EstimatedSize", 0), 2 * size_kb, step + ": EstimatedSize")
        self.assertIsNone(registry(32), step + ": an uninstall entry in the 32-bit registry view")
        pe = pefile.PE(UNINSTALLER, fast_load=True)
        self.assertEqual(pe.OPTIONAL_HEADER.Magic, 0x20B, step + ": the uninstaller is not a 64-bit program")

    def test_install_upgrade_use_and_uninstall(self):
        # Another plug-in in the shared VST3 folder, which nothing of ours may touch.
        other = os.path.join(VST3_DIR, "Other Plugin.vst3")
        os.makedirs(os.path.join(other, "Contents", "x86_64-win"))
        with open(os.path.join(other, "Contents", "x86_64-win", "Other Plugin.vst3"), "wb") as f:
            f.write(os.urandom(4096))
        other_tree = pc.tree(other)
        x86_before = pc.tree(PROGRAM_FILES_X86)

        older, older_tree = make_older_installer(self.work.name)
        self.assertLess(tuple(map(int, OLDER_VERSION.split("."))), tuple(map(int, pc.VERSION.split("."))))
        current = pc.dist_file(pc.INSTALLER)

        # The first page says what is about to happen: a first install, a replacement (naming the
        # version found) or a repair.
        first_page = page_text(current)
        self.assertIn("This installs %s %s, a VST3 effect, into" % (product.NAME, pc.VERSION), first_page)
        self.assertIn(WIN_VST3 + "\\" + pc.BUNDLE, first_page)

        code, output = wine(older, "/S")
        self.assertEqual(code, 0, "the older installer failed: " + output)
        self.assertEqual(pc.tree(INSTALLED_BUNDLE), older_tree, "the older version is not what got installed")
        self.assertEqual((registry(64) or {}).get("DisplayVersion"), OLDER_VERSION)

        expected_pages = ["%s %s is installed. This replaces it with %s %s" % (product.NAME, OLDER_VERSION, product.NAME, pc.VERSION),
                          "%s %s is already installed. This repairs it" % (product.NAME, pc.VERSION)]
        for step, expected_page in zip(("upgrade from %s" % OLDER_VERSION, "install over the same version"), expected_pages):
            self.assertIn(expected_page, page_text(current), step + ": the first page")
            code, output = wine(current, "/S")
            self.assertEqual(code, 0, step + ": the installer failed: " + output)
            self.assert_installed_is_built(step)
            self.assert_registered(step)

        code, output = wine(older, "/S")
        self.assertEqual(code, REFUSED_DOWNGRADE, "an older installer replaced a newer version: " + output)
        self.assert_installed_is_built("after the refused downgrade")
        self.assertEqual(registry(64).get("DisplayVersion"), pc.VERSION)

        self.assertEqual(pc.tree(PROGRAM_FILES_X86), x86_before, "the installer wrote to Program Files (x86)")
        self.assertEqual(pc.tree(other), other_tree, "another bundle changed")

        # A host loads it from where it was installed, by its Windows path, as a DAW's scan finds it.
        code, output = wine(WIN_HOST, "check", WIN_MODULE)
        self.assertEqual(code, 0, "the test host failed with the installed module:\n" + output[-4000:])
        self.check_stream()

        # The uninstaller's page names what goes: the bundle in Common Files and the program folder,
        # not a folder of its own that the plug-in would be "uninstalled from".
        confirm = page_text(UNINSTALLER)
        for words in ("This removes %s %s: the plug-in's bundle" % (product.NAME, pc.VERSION), WIN_VST3 + "\\" + pc.BUNDLE,
                      "the program folder below", "Program folder:", WIN_UNINSTALLER.rsplit("\\", 1)[0]):
            self.assertIn(words, confirm)
        self.assertNotIn("will be uninstalled from", confirm)

        # Uninstall as Add/Remove Programs does it silently: the entry's own command line.
        quiet = registry(64)["QuietUninstallString"]
        program, arguments = re.match(r'^"([^"]+)"\s*(.*)$', quiet).groups()
        code, output = wine(program, *arguments.split())
        self.assertEqual(code, 0, "the uninstaller failed: " + output)
        self.assertFalse(os.path.exists(INSTALLED_BUNDLE), "the bundle is still there")
        self.assertFalse(os.path.exists(COMPANY_DIR), "the uninstaller's folder is still there: %s"
                         % (sorted(pc.tree(COMPANY_DIR)) if os.path.exists(COMPANY_DIR) else ""))
        self.assertIsNone(registry(64), "the uninstall entry is still there")
        self.assertIsNone(registry(32), "an uninstall entry in the 32-bit view")
        self.assertEqual(pc.tree(other), other_tree, "the uninstaller changed another bundle")
        self.assertEqual(pc.tree(PROGRAM_FILES_X86), x86_before, "Program Files (x86) changed")

    def check_stream(self):
        """The installed module, in our Windows test host, streams exactly what it processes."""
        rate = 48000
        wine_host.wait_until_port_free()
        with wine_host.WineFeedHost("--rate", str(rate), module=WIN_MODULE) as host:
            host.expect_line("ready", wine_host.READY_TIMEOUT)

            async def session():
                ws = await stream.connect(wine_host.CONNECT_FOR, reset_on_close=True)
                try:
                    return await stream.receive(ws, int(rate * wine_host.WANTED_SECONDS))
                finally:
                    stream.abort(ws)

            messages = asyncio.run(session())
            fed = host.stop()[0]
        subprocess.run([WINESERVER, "-w"], env=wine_environment(), timeout=WINE_TIMEOUT)
        stream.check_stream(self, messages, fed, rate, True)


if __name__ == "__main__":
    pc.require(pc.dist_file(pc.INSTALLER), BUILT_BUNDLE, WIN_HOST, os.path.join(WINDOWS_TREE, "CPackConfig.cmake"))
    # Every Wine program here, the feed host's included, runs headless in the private prefix.
    os.environ.update(wine_environment())
    os.environ.pop("DISPLAY", None)
    unittest.main(verbosity=2)
