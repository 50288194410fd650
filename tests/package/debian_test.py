"""The Debian package: lintian, then a real installation into a throw-away Debian 12 root.

Never into this machine: a minimal Debian 12 made by debootstrap (the base, made once and kept in
VELMORINE_DEBIAN_BASE, /var/tmp/velmorine-package-root by default), with a fresh overlay on top of it
for each run. There `apt-get install ./<package>.deb` pulls in what the package declares, and
nothing else is there to help: /usr/bin/velmorine-host loads the installed bundle and
/usr/bin/velmorine-listen records its stream, which must be what the host fed, bit for bit. Then
`apt-get purge` must leave no file of the package behind.

It runs itself in a private mount namespace (unshare --mount), so every mount made here goes when
the test ends, however it ends; the overlay's changes live on a tmpfs. apt-get reaches Debian's
mirror, the one this machine's apt uses; the stream check binds 127.0.0.1:47800 only inside a
network namespace of its own, with an Xvfb display of its own, on which the host also opens the
plug-in's window.
"""

import ctypes
import fcntl
import gzip
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest

from velmorine_test import packages as pc
from velmorine_test import product

HERE = os.path.dirname(os.path.abspath(__file__))

BASE = os.environ.get("VELMORINE_DEBIAN_BASE", "/var/tmp/velmorine-package-root")
WORK = os.environ.get("VELMORINE_DEBIAN_WORK", "")
SUITE = "bookworm"
HOST_SOURCES = "/etc/apt/sources.list.d/debian.sources"
DEFAULT_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
COMPARE = os.path.join(HERE, "..", "..", "scripts", "compare-recording.py")

APT_TIMEOUT = 900
STREAM_SECONDS = 3
HOST_SECONDS = 120        # a bound only: the host is stopped once the recording is done
LISTEN_TIMEOUT = 180      # the plug-in loading and binding the port, then the recording
WINDOW_ATTEMPTS = 60      # of 0.5 s

BUNDLE_DIR = "/usr/lib/vst3/" + pc.BUNDLE
DEBIAN_NAME = product.FILE_NAME.lower()
INSTALLED = [
    "/usr/bin/velmorine-host",
    "/usr/bin/velmorine-listen",
    BUNDLE_DIR + "/Contents/x86_64-linux/" + product.NAME + ".so",
    "/usr/share/man/man1/velmorine-host.1.gz",
    "/usr/share/man/man1/velmorine-listen.1.gz",
    "/usr/share/doc/%s/copyright" % DEBIAN_NAME,
    "/usr/share/doc/%s/changelog.gz" % DEBIAN_NAME,
]
CHROOT_ENV = ["HOME=/root", "LC_ALL=C", "DEBIAN_FRONTEND=noninteractive",
              "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]
# Where apt and dpkg keep their own records, which do name the package after a purge.
PACKAGE_STATE = ("var/lib/dpkg", "var/lib/apt", "var/cache", "var/log", "tmp", "proc", "sys", "dev")


def host_stanzas():
    """(URI, suites, components, keyring) of every enabled deb stanza in this machine's debian.sources."""
    with open(HOST_SOURCES) as f:
        text = f.read()
    stanzas = []
    for block in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if fields.get("enabled", "yes").lower() == "no" or "deb" not in fields.get("types", "").split():
            continue
        if not fields.get("uris"):
            continue
        keyring = fields.get("signed-by", "")
        stanzas.append((fields["uris"].split()[0], fields.get("suites", "").split(),
                        fields.get("components", "main"), keyring if keyring.startswith("/") else DEFAULT_KEYRING))
    return stanzas


def chroot_sources():
    """The root's apt sources: this release's stanzas from this machine's, read now, never stored."""
    lines = []
    for uri, suites, components, keyring in host_stanzas():
        wanted = [s for s in suites if s in (SUITE, SUITE + "-updates", SUITE + "-security")]
        if wanted:
            lines.append("Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n"
                         % (uri, " ".join(wanted), components, keyring))
    return "\n".join(lines)


def ensure_base():
    """Makes the minimal Debian 12 root once; concurrent runs wait for the one making it."""
    os.makedirs(os.path.dirname(BASE), exist_ok=True)
    with open(BASE + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isdir(BASE):
            return
        mirror = next((uri for uri, suites, _, _ in host_stanzas() if SUITE in suites), None)
        if mirror is None:
            raise AssertionError("no %s stanza in %s to take the mirror from" % (SUITE, HOST_SOURCES))
        partial = BASE + ".new"
        shutil.rmtree(partial, ignore_errors=True)
        print("making the Debian %s base in %s (once)" % (SUITE, BASE), flush=True)
        started = time.monotonic()
        result = subprocess.run(["debootstrap", "--variant=minbase", SUITE, partial, mirror],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=APT_TIMEOUT)
        if result.returncode != 0:
            raise AssertionError("debootstrap failed:\n" + result.stdout.decode(errors="replace")[-4000:])
        # As a fresh machine has it: no package lists, no downloaded packages.
        for folder in ("var/lib/apt/lists", "var/cache/apt/archives"):
            for name in os.listdir(os.path.join(partial, folder)):
                path = os.path.join(partial, folder, name)
                if os.path.isfile(path) and name != "lock":
                    os.remove(path)
        if os.path.exists(os.path.join(partial, "etc/apt/sources.list")):
            os.remove(os.path.join(partial, "etc/apt/sources.list"))
        os.rename(partial, BASE)
        print("made the base in %.0f s" % (time.monotonic() - started), flush=True)


def mount(*args):
    subprocess.run(["mount", *args], check=True)


class Root:
    """An overlay on the base whose changes live on a tmpfs under WORK; gone with the namespace."""

    def __init__(self):
        self.work = WORK
        self.path = os.path.join(WORK, "root")

    def __enter__(self):
        os.makedirs(self.work, exist_ok=True)
        mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.work)
        for name in ("upper", "overlay-work", "root"):
            os.mkdir(os.path.join(self.work, name))
        mount("-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s/upper,workdir=%s/overlay-work"
              % (BASE, self.work, self.work), self.path)
        for folder in ("proc", "sys", "dev", "dev/pts"):
            os.makedirs(os.path.join(self.path, folder), exist_ok=True)
            mount("--bind", "/" + folder, os.path.join(self.path, folder))
        resolv = os.path.join(self.path, "etc/resolv.conf")
        if os.path.lexists(resolv):
            os.remove(resolv)
        shutil.copyfile("/etc/resolv.conf", resolv)
        with open(os.path.join(self.path, "etc/apt/sources.list.d/debian.sources"), "w") as f:
            f.write(chroot_sources())
        return self

    def __exit__(self, *exc):
        # Lazily, all of it: the namespace ending would do the same; this frees the tmpfs at once.
        subprocess.run(["umount", "--recursive", "--lazy", self.work])
        return False

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def run(self, command, timeout=APT_TIMEOUT, **options):
        return subprocess.run(["chroot", self.path, "/usr/bin/env", "-i", *CHROOT_ENV, "/bin/sh", "-c", command],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **options)

    def check(self, command, timeout=APT_TIMEOUT):
        result = self.run(command, timeout)
        if result.returncode != 0:
            raise AssertionError("in the Debian root, `%s` failed (%d):\n%s"
                                 % (command, result.returncode, result.stdout.decode(errors="replace")[-6000:]))
        return result.stdout.decode(errors="replace")


def files_named_like_the_package(root):
    """Paths in the root, outside apt's and dpkg's own records, whose name mentions the product."""
    found = []
    for folder, dirs, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(relative, d)) not in PACKAGE_STATE]
        found += [os.path.join(relative, n) for n in dirs + files if "velmorine" in n.lower()]
    return found


class TextProperty(ctypes.Structure):
    _fields_ = [("value", ctypes.c_char_p), ("encoding", ctypes.c_ulong), ("format", ctypes.c_int),
                ("nitems", ctypes.c_ulong)]


def window_names(display):
    """The names (WM_NAME, whatever its encoding) of every window on an X display, read with Xlib."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
    xlib.XGetWMName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(TextProperty)]
    xlib.XFree.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = xlib.XOpenDisplay((":" + display).encode())
    if not connection:
        raise SystemExit("cannot open display :" + display)
    names, pending = [], [xlib.XDefaultRootWindow(connection)]
    while pending:
        window = pending.pop()
        name = TextProperty()
        if xlib.XGetWMName(connection, window, ctypes.byref(name)) and name.value is not None:
            names.append(name.value.decode(errors="replace"))
        root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if xlib.XQueryTree(connection, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            pending += [children[i] for i in range(count.value)]
            if children:
                xlib.XFree(children)
    xlib.XCloseDisplay(connection)
    return names


def stream_check(root_path):
    """Runs inside `unshare --net`: the installed host and listener, a private display, loopback only."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    x11 = os.path.join(root_path, "tmp/.X11-unix")
    os.makedirs(x11, exist_ok=True)
    os.chmod(x11, 0o1777)
    # Xvfb makes its socket in /tmp/.X11-unix: the root's own, bound there in this private namespace.
    mount("--bind", x11, "/tmp/.X11-unix")
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-ac",
                             "-screen", "0", "640x480x24"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        display = f.readline().strip()
    if not display:
        raise SystemExit("Xvfb gave no display")

    def chrooted(command):
        return ["chroot", root_path, "/usr/bin/env", "-i", *CHROOT_ENV, "DISPLAY=:" + display, "/bin/sh", "-c", command]

    host_log = open(os.path.join(root_path, "tmp/host.log"), "wb")
    host = subprocess.Popen(chrooted("exec /usr/bin/velmorine-host --show-editor --signal ramp --seconds %d --record-input /tmp/fed.wav"
                                     % HOST_SECONDS), stdout=host_log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        # The host finds the installed bundle by itself; the listener waits until it listens.
        listen = subprocess.run(chrooted("exec /usr/bin/velmorine-listen --reconnect --seconds %d --record /tmp/received.wav"
                                         % STREAM_SECONDS), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=LISTEN_TIMEOUT)
        output = listen.stdout.decode(errors="replace")
        if listen.returncode != 0:
            raise SystemExit("velmorine-listen exited with %d:\n%s" % (listen.returncode, output[-3000:]))
        # The plug-in's window needs the X libraries that JUCE opens at run time: the host shows it
        # while it plays, so by now it is on the display, unless a library is missing.
        names = []
        for _ in range(WINDOW_ATTEMPTS):
            names = window_names(display)
            if product.NAME in names or host.poll() is not None:
                break
            time.sleep(0.5)
        if product.NAME not in names:
            raise SystemExit("the plug-in's window did not open; windows on the display: %s" % names)
        print("the plug-in's window is open")
    finally:
        if host.poll() is None:
            os.killpg(host.pid, signal.SIGTERM)     # the host's end of run: it finishes --record-input
        host_code = host.wait(60)
        xvfb.terminate()
        xvfb.wait(30)
    if host_code != 0:
        with open(os.path.join(root_path, "tmp/host.log"), "rb") as f:
            raise SystemExit("velmorine-host exited with %d:\n%s" % (host_code, f.read()[-3000:].decode(errors="replace")))
    first = re.findall(r"first audio (\d+) ms after connect", output)
    compare = subprocess.run([sys.executable, COMPARE, os.path.join(root_path, "tmp/fed.wav"),
                              os.path.join(root_path, "tmp/received.wav"), "--seconds", str(STREAM_SECONDS),
                              "--first-audio-ms", first[-1] if first else "?"])
    raise SystemExit(compare.returncode)


class DebianPackage(unittest.TestCase):

    def test_lintian_finds_no_error_and_no_warning(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--info", pc.dist_file(pc.DEB)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        report = result.stdout.decode(errors="replace")
        tags = [line for line in report.splitlines() if re.match(r"^[EWIPX]: ", line)]
        print("lintian: %s" % ("\n  ".join([""] + tags) if tags else "no tags"))
        self.assertEqual([t for t in tags if t[0] in "EW"], [], report)
        self.assertEqual(result.returncode, 0, report)

    def test_jack_is_suggested_for_play(self):
        # --play works on ALSA alone; JACK is an optional way out, so it is suggested, not required.
        fields = subprocess.run(["dpkg-deb", "--field", pc.dist_file(pc.DEB), "Depends", "Recommends", "Suggests"],
                                stdout=subprocess.PIPE, check=True).stdout.decode()
        relations = dict(line.split(":", 1) for line in fields.splitlines() if ":" in line)
        self.assertIn("jackd2", relations.get("Suggests", ""), fields)
        self.assertNotIn("jack", relations.get("Depends", "") + relations.get("Recommends", ""), fields)

    def test_version_is_the_projects_and_the_changelogs(self):
        fields = subprocess.run(["dpkg-deb", "--field", pc.dist_file(pc.DEB), "Package", "Version"],
                                stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertEqual(fields.split(), ["Package:", DEBIAN_NAME, "Version:", pc.VERSION])
        changelog = subprocess.run(["dpkg-deb", "--fsys-tarfile", pc.dist_file(pc.DEB)], stdout=subprocess.PIPE, check=True)
        with tarfile.open(fileobj=io.BytesIO(changelog.stdout)) as data:
            text = gzip.decompress(data.extractfile("./usr/share/doc/%s/changelog.gz" % DEBIAN_NAME).read()).decode()
        self.assertRegex(text.splitlines()[0], r"^%s \(%s\) " % (DEBIAN_NAME, re.escape(pc.VERSION)),
                         "the changelog's latest entry is not this version")

    def test_installs_works_and_purges_in_a_fresh_debian(self):
        ensure_base()
        with Root() as root:
            shutil.copy(pc.dist_file(pc.DEB), root.file("/tmp"))
            root.check("apt-get update -q")
            root.check("cd /tmp && apt-get install -y -q ./%s" % pc.DEB)

            owned = root.check("dpkg -L " + DEBIAN_NAME).split("\n")
            for path in INSTALLED:
                self.assertIn(path, owned, "the package does not install " + path)
                self.assertTrue(os.path.isfile(root.file(path)), path + " is missing after the install")
            missing = root.check("ldd /usr/bin/velmorine-host /usr/bin/velmorine-listen '%s' | grep 'not found' || true"
                                 % INSTALLED[2])
            self.assertEqual(missing.strip(), "", "libraries the package does not pull in")
            with gzip.open(root.file("/usr/share/man/man1/velmorine-host.1.gz"), "rt") as page:
                self.assertRegex(page.readline() + page.read(200), r'\.TH VELMORINE-HOST "1" .*velmorine-host %s'
                                 % re.escape(pc.VERSION))

            stream = subprocess.run(["unshare", "--net", sys.executable, __file__, "--stream-check", root.path],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
            print(stream.stdout.decode(errors="replace").strip())
            self.assertEqual(stream.returncode, 0, "the installed tools failed in the Debian root")

            root.check("apt-get purge -y -q " + DEBIAN_NAME)
            self.assertNotEqual(root.run("dpkg -s " + DEBIAN_NAME).returncode, 0, "dpkg still knows the package")
            for path in owned:
                if path.startswith("/usr/lib/vst3") or "velmorine" in path.lower():
                    self.assertFalse(os.path.lexists(root.file(path)), path + " is left after the purge")
            self.assertEqual(files_named_like_the_package(root.path), [], "files left after the purge")


if __name__ == "__main__":
    # Every mount made here must go with this process, however it is started: it runs itself again
    # in a private mount namespace of its own first.
    if os.environ.get("VELMORINE_PRIVATE_MOUNTS") != "1":
        os.environ["VELMORINE_PRIVATE_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv])
    if sys.argv[1:2] == ["--stream-check"]:
        stream_check(sys.argv[2])
    pc.require(pc.dist_file(pc.DEB))
    if not WORK:
        raise SystemExit("VELMORINE_DEBIAN_WORK must name a folder for the root's mounts")
    unittest.main(verbosity=2)
