#!/usr/bin/env python3
"""Uses vellble the ways a project outside the tree does, one kind per run.

  install           cmake --install of the build tree into a scratch prefix;
                    checks the installed files and runs the installed tool
  install_without_docs
                    the tool's install rules of a build that made the tool but
                    not its man pages: the install goes on without them
  find_package      builds the README's embedding example against that prefix
                    with find_package(vellble 1.0 REQUIRED) and runs it
  pkg_config        the same with pkg-config --cflags --libs vellble and a
                    plain compiler command
  add_subdirectory  builds the example in a project that adds the source tree
                    with add_subdirectory; only the library may be built
  static            a static library build of the source tree, installed and
                    used by find_package and by pkg-config --static
  deb               cpack -G DEB; checks each package's files and dependencies,
                    the stripped binaries and their -dbgsym packages, the
                    documentation files and lintian's verdict, extracts them and
                    runs the tool against their own resources; the service's
                    unit verifies, its program names a bad setting's line, and
                    the packages' vellbled and vellble watch pass the service's
                    end-to-end test of a drive
  cleanup           removes the scratch prefix

Each consumer is built in a fresh directory outside the source tree, removed
when it passes and kept (its path printed) when it fails. Standard library only.
"""

import argparse
import gzip
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
CONSUMERS = HERE / "consumers"
EMBEDDING_EXAMPLE = Path("tests/integration/embedding_example.cpp")

# A server that refuses at once: the example's data update then fails fast.
REFUSING_SERVER = "http://127.0.0.1:9"
# The example is stopped a second after its data update was answered, or when
# no answer came in time.
EXAMPLE_LIMIT_SECONDS = 60
EXAMPLE_AFTER_SECONDS = 1


class Failure(Exception):
    pass


def step(text):
    print(f"== {text}", flush=True)


def check(condition, text):
    if not condition:
        raise Failure(text)


def clean_environment(**extra):
    """The caller's environment without anything that points at a vellble."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VELLBLE_")
           and k not in ("CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "LD_LIBRARY_PATH",
                         "XDG_DATA_HOME", "CXXFLAGS", "LDFLAGS", "CMAKE_GENERATOR")}
    env.update(extra)
    return env


def run(args, env=None, cwd=None, capture=False):
    args = [str(a) for a in args]
    print("$ " + " ".join(args), flush=True)
    result = subprocess.run(args, env=env or clean_environment(), cwd=cwd,
                            stdout=subprocess.PIPE if capture else None,
                            stderr=subprocess.PIPE if capture else None,
                            text=True)
    if result.returncode != 0:
        if capture:
            sys.stdout.write(result.stdout)
            sys.stdout.write(result.stderr)
        raise Failure(f"{args[0]} exited with {result.returncode}")
    return result


def check_gzip_n(path):
    """A file compressed as Debian wants it (gzip -9n): gzip, with neither the
    original name nor a time stamp in its header. Returns the text."""
    header = path.read_bytes()[:10]
    check(header[:2] == b"\x1f\x8b", f"{path} is not gzip-compressed")
    check(not header[3] & 0x08, f"{path} names its original file (compress with gzip -n)")
    check(header[4:8] == b"\0\0\0\0", f"{path} carries a time stamp (compress with gzip -n)")
    return gzip.decompress(path.read_bytes()).decode()


def check_man_pages(man):
    """The tool's man pages, compressed: in man1 the tool's own and one per
    command, in man5 the formats of its files and outputs."""
    for section, wanted in (("1", ("vellble.1.gz", "vellble-replay.1.gz")),
                            ("5", ("vellble-capture.5.gz", "vellble-json.5.gz"))):
        folder = man / f"man{section}"
        pages = sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []
        print(f"man{section} pages:", ", ".join(pages))
        missing = [page for page in wanted if page not in pages]
        check(not missing, f"the man pages {', '.join(missing)} are not in {folder}")
        plain = [p for p in pages if not p.endswith(f".{section}.gz")]
        check(not plain, f"man pages not compressed: {plain}")
        for page in pages:
            check(check_gzip_n(folder / page).lstrip().startswith((".\\\"", ".TH")),
                  f"{folder / page} is not a man page")


BAD_CONFIG = 'adapter = "hci0"\n\nscan-mod = "auto"\n'


def check_daemon(program, unit, man, work, rewrite_exec=None):
    """The service's unit passes systemd-analyze verify (finding the man pages
    it names under `man`), and its program refuses a configuration with an
    unknown setting, naming the file, the line and the setting, with exit 2.
    rewrite_exec: the ExecStart= the unit names, which is then pointed at
    `program` in a copy (the package's /usr/sbin is not this system's)."""
    if shutil.which("systemd-analyze") is None:
        print("note: systemd-analyze is not installed (scripts/setup.sh installs systemd): "
              "the unit is not verified")
    else:
        checked = unit
        if rewrite_exec:
            text = unit.read_text()
            check(f"\nExecStart={rewrite_exec}\n" in text, f"{unit} does not start {rewrite_exec}")
            checked = work / "verify" / unit.name
            checked.parent.mkdir(parents=True, exist_ok=True)
            checked.write_text(text.replace(f"\nExecStart={rewrite_exec}\n", f"\nExecStart={program}\n"))
        result = run(["systemd-analyze", "verify", checked], env=clean_environment(MANPATH=str(man)),
                     capture=True)
        check(result.stdout + result.stderr == "",
              f"systemd-analyze verify {checked} says:\n{result.stdout}{result.stderr}")
    bad = work / "bad.conf"
    bad.write_text(BAD_CONFIG)
    result = subprocess.run([str(program), "--config", str(bad), "--check-config"],
                            env=clean_environment(), capture_output=True, text=True)
    check(result.returncode == 2 and result.stderr == f"vellbled: {bad}:3: scan-mod: unknown setting\n",
          f"vellbled --check-config of a bad setting exited {result.returncode}: {result.stderr!r}")


class Context:
    def __init__(self, options):
        self.source = Path(options.source).resolve()
        self.build = Path(options.build).resolve()
        self.libdir = options.libdir
        self.docs_dir = Path(options.docs_dir) if options.docs_dir else None
        self.api_docs_dir = Path(options.api_docs_dir) if options.api_docs_dir else None
        self.cxx = options.cxx
        self.daemon = options.daemon
        self.jobs = options.jobs
        # A sanitized library needs the sanitizer runtimes in the programs it is
        # linked into.
        self.link_flags = ["-fsanitize=address,undefined"] if options.sanitize else []
        digest = hashlib.sha256(str(self.build).encode()).hexdigest()[:12]
        self.scratch = Path(tempfile.gettempdir()) / f"vellble-packaging-{digest}"
        self.prefix = self.scratch / "prefix"
        project = re.search(r"project\(vellble VERSION (\d+)\.(\d+)",
                            (self.source / "CMakeLists.txt").read_text())
        self.version = f"{project.group(1)}.{project.group(2)}"

    def fresh_dir(self, kind):
        self.scratch.mkdir(parents=True, exist_ok=True)
        return Path(tempfile.mkdtemp(prefix=f"{kind}-", dir=self.scratch))

    def consumer(self, kind, work):
        """Copies a consumer project and the sources it builds into work/src."""
        src = work / "src"
        shutil.copytree(CONSUMERS / kind, src)
        shutil.copy(self.source / EMBEDDING_EXAMPLE, src / "embedding_example.cpp")
        for probe in ("resources_probe.cpp", "testing_probe.cpp"):
            shutil.copy(CONSUMERS / probe, src / probe)
        return src

    def cmake_configure(self, src, build, *definitions):
        args = ["cmake", "-S", src, "-B", build, "-G", "Ninja",
                f"-DCMAKE_CXX_COMPILER={self.cxx}"]
        if self.link_flags:
            args.append("-DCMAKE_EXE_LINKER_FLAGS=" + " ".join(self.link_flags))
        run(args + list(definitions))

    def cmake_build(self, build):
        run(["cmake", "--build", build, "-j", self.jobs])


def run_example(ctx, program, home, expect_resources):
    """Runs the resource probe, and the embedding example until it has had the
    answer to its data update.

    The example runs the library's run loop until it is stopped: it must still
    be running a second after the answer, have started its receiver (the library's console
    says so on stdout), have said that its data update failed (the server
    refuses) and have printed no result (there is no adapter, so nothing is
    received). The probe, linked the same way, must find the resources where
    the installation put them."""
    probe = program.parent / "resources_probe"
    env = clean_environment(HOME=str(home), VELLBLE_SERVER=REFUSING_SERVER)
    home.mkdir(parents=True, exist_ok=True)

    step(f"run {probe}")
    result = run([probe], env=env, capture=True)
    print(result.stdout, end="")
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    check(lines.get("version") == ctx.version,
          f"the probe says version {lines.get('version')!r}, the project is {ctx.version}")
    found = Path(lines.get("resources", ""))
    check(found.is_dir() and (found / "sample-drive.jsonl").is_file(),
          f"the library's resource directory {found} does not hold the resources")
    if expect_resources is not None:
        check(found.resolve() == expect_resources.resolve(),
              f"the library looks for its resources in {found}, not in {expect_resources}")

    step(f"run {program} until its data update is answered, then stop it")
    out_path, err_path = home / "example.out", home / "example.err"
    with open(out_path, "w") as out_file, open(err_path, "w") as err_file:
        process = subprocess.Popen([str(program)], env=env, stdout=out_file, stderr=err_file)
        deadline = time.monotonic() + EXAMPLE_LIMIT_SECONDS
        while (process.poll() is None and time.monotonic() < deadline
               and "reference data updated:" not in err_path.read_text()):
            time.sleep(0.1)
        if process.poll() is None:
            time.sleep(EXAMPLE_AFTER_SECONDS)  # the run loop goes on after the answer
        ended_by_itself = process.poll() is not None
        if not ended_by_itself:
            process.send_signal(signal.SIGTERM)
        process.wait()
    out, err = out_path.read_text(), err_path.read_text()
    sys.stdout.write(f"stdout:\n{out}stderr:\n{err}")
    check(not ended_by_itself, f"the example ended by itself with {process.returncode}; "
          "it should run its run loop until stopped")
    check(process.returncode == -signal.SIGTERM,
          f"the example ended with {process.returncode}, not by the stop signal")
    check("BLE State : can't scan" in out, "the example's receiver did not start")
    check("reference data updated: false" in err,
          "the example did not report its (failed) data update")
    check(not re.search(r"^\[", out, re.M), "the example printed results without an adapter")


def run_testing_probe(program):
    step(f"run {program}")
    print(run([program], capture=True).stdout, end="")


# --- install ----------------------------------------------------------------

def test_install(ctx):
    step(f"install {ctx.build} into {ctx.prefix}")
    shutil.rmtree(ctx.prefix, ignore_errors=True)
    run(["cmake", "--install", ctx.build, "--prefix", ctx.prefix], capture=True)
    lib = ctx.prefix / ctx.libdir
    expected = [
        lib / "libvellble.so.1", lib / "libvellble.so",
        lib / "cmake/vellble/vellbleConfig.cmake",
        lib / "cmake/vellble/vellbleConfigVersion.cmake",
        lib / "cmake/vellble/vellbleTargets.cmake",
        lib / "pkgconfig/vellble.pc",
        ctx.prefix / "include/vellble/receiver/receiver.hpp",
        ctx.prefix / "include/vellble/version.hpp",
        ctx.prefix / "include/vellble/export.hpp",
        ctx.prefix / "share/vellble/resources/sample-drive.jsonl",
        ctx.prefix / "bin/vellble",
        ctx.prefix / "share/vellble/wireshark/vellble.lua",
    ]
    if ctx.daemon:
        expected += [
            ctx.prefix / "sbin/vellbled", ctx.prefix / "lib/systemd/system/vellbled.service",
            ctx.prefix / "lib/sysusers.d/vellbled.conf", ctx.prefix / "etc/vellble/vellbled.conf",
            ctx.prefix / "share/dbus-1/system.d/org.vellble.Receiver1.conf",
            ctx.prefix / "share/dbus-1/interfaces/org.vellble.Receiver1.xml",
            ctx.prefix / "share/man/man8/vellbled.8.gz", ctx.prefix / "share/man/man5/vellbled.conf.5.gz",
        ]
    missing = [str(p.relative_to(ctx.prefix)) for p in expected if not p.exists()]
    check(not missing, f"not installed: {', '.join(missing)}")
    check(not (lib / "libvellble-request.a").exists(),
          "the request layer was installed beside the shared library that holds it")
    missing = [p.name for p in (lib / "libvellble-interop.so.1", ctx.prefix / "include/vellble/config.hpp")
               if not p.exists()]
    check(not missing, f"not installed: {', '.join(missing)}")
    check(not (ctx.prefix / "share/doc").exists(),
          "the packages' copyright and changelog files were installed outside the packages")
    if ctx.docs_dir:
        step("the man pages (compressed) and the shell completion")
        check_man_pages(ctx.prefix / "share/man")
        for completion in ("share/bash-completion/completions/vellble",
                           "share/zsh/vendor-completions/_vellble"):
            check((ctx.prefix / completion).is_file(), f"not installed: {completion}")

    step("the host's library needs neither libpcap nor pugixml; the recordings library does")
    for name, wanted in (("libvellble.so.1", False), ("libvellble-interop.so.1", True)):
        needed = run(["readelf", "-d", lib / name], capture=True).stdout
        names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", needed)
        print(f"{name} needs {', '.join(names)}")
        recordings = [n for n in names if n.startswith(("libpcap", "libpugixml"))]
        check(bool(recordings) == wanted,
              f"{name} {'does not need' if wanted else 'needs'} the recordings' libraries: {names}")
    pc = (lib / "pkgconfig/vellble.pc").read_text()
    check("pcap" not in pc and "pugixml" not in pc, f"vellble.pc names libpcap or pugixml:\n{pc}")

    step("run the installed tool (no library path set)")
    home = ctx.fresh_dir("install-home")
    env = clean_environment(HOME=str(home))
    result = run([ctx.prefix / "bin/vellble", "replay"], env=env, capture=True)
    sample = ctx.prefix / "share/vellble/resources/sample-drive.jsonl"
    check(f"replay of {sample.resolve()}:" in result.stderr,
          f"the installed tool did not replay the installed sample:\n{result.stderr[-2000:]}")
    check(result.stdout.count("\n") > 0, "the installed tool's replay delivered nothing")
    shutil.rmtree(home)

    if ctx.daemon:
        step("the installed service: its unit verifies, its program names a bad setting's line")
        work = ctx.fresh_dir("install-daemon")
        check_daemon(ctx.prefix / "sbin/vellbled", ctx.prefix / "lib/systemd/system/vellbled.service",
                     ctx.prefix / "share/man", work)
        shutil.rmtree(work)


# --- install_without_docs ---------------------------------------------------

def test_install_without_docs(ctx):
    """The man pages and completion are made by their own target; a build of the
    tool alone (as scripts/demo.sh makes) has none. The build tree's own install
    script is run from a scratch copy that names a docs folder no build made, and
    writes its install manifest into the scratch folder: the build tree is only
    read, and nothing is built."""
    check(ctx.docs_dir is not None, "the build makes no man pages (no help2man): nothing to check")
    work = ctx.fresh_dir("install_without_docs")
    script = (ctx.build / "cmake_install.cmake").read_text()
    never_made = work / "docs-never-made"
    replacements = {str(ctx.docs_dir): str(never_made),
                    f'file(WRITE "{ctx.build}/': f'file(WRITE "{work}/'}
    for old, new in replacements.items():
        check(old in script, f"the install script does not name {old}")
        script = script.replace(old, new)
    copy = work / "cmake_install.cmake"
    copy.write_text(script)

    prefix = work / "prefix"
    step(f"install the component tools of {ctx.build} as if the man pages were never made")
    result = run(["cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", "-DCMAKE_INSTALL_COMPONENT=tools",
                  "-P", copy], capture=True)
    print(result.stdout, end="")
    check((prefix / "bin/vellble").is_file(), "the tool was not installed")
    check(not (prefix / "share/man").exists(), "man pages were installed from nowhere")
    for what in ("the man pages", "the bash completion", "the zsh completion"):
        check(f"Skipping {what}" in result.stdout, f"the install did not say it skipped {what}")
    check((work / "install_manifest_tools.txt").is_file(),
          "the install manifest was not written into the scratch folder")
    return work


# --- find_package -----------------------------------------------------------

def test_find_package(ctx):
    work = ctx.fresh_dir("find_package")
    src = ctx.consumer("find_package", work)
    step(f"configure {src} with CMAKE_PREFIX_PATH={ctx.prefix}")
    ctx.cmake_configure(src, work / "build", f"-DCMAKE_PREFIX_PATH={ctx.prefix}")
    cache = (work / "build/CMakeCache.txt").read_text()
    found = re.search(r"^vellble_DIR:PATH=(.*)$", cache, re.M)
    check(found and Path(found.group(1)).resolve() == (ctx.prefix / ctx.libdir / "cmake/vellble").resolve(),
          f"find_package found {found.group(1) if found else 'nothing'}, not the scratch prefix")
    ctx.cmake_build(work / "build")
    run_testing_probe(work / "build/testing_probe")
    run_example(ctx, work / "build/app", work / "home", ctx.prefix / "share/vellble/resources")
    return work


# --- pkg-config -------------------------------------------------------------

def pkg_config(ctx, prefix, *args):
    env = clean_environment(PKG_CONFIG_PATH=str(prefix / ctx.libdir / "pkgconfig"))
    return run(["pkg-config", *args, "vellble"], env=env, capture=True).stdout.split()


def build_with_pkg_config(ctx, prefix, work, static):
    flags = ["--cflags", "--libs"] + (["--static"] if static else [])
    step(f"pkg-config {' '.join(flags)} vellble")
    found_prefix = pkg_config(ctx, prefix, "--variable=prefix")
    check(found_prefix and Path(found_prefix[0]).resolve() == prefix.resolve(),
          f"the pkg-config file names the prefix {found_prefix}, not {prefix}")
    compile_flags = pkg_config(ctx, prefix, *flags)
    print(" ".join(compile_flags))
    src = ctx.consumer("find_package", work)
    rpath = [] if static else [f"-Wl,-rpath,{prefix / ctx.libdir}"]
    for name in ("app", "resources_probe"):
        source = src / ("embedding_example.cpp" if name == "app" else "resources_probe.cpp")
        run([ctx.cxx, "-std=c++20", source, "-o", work / name, *compile_flags, *rpath,
             *ctx.link_flags])
    return work / "app"


def test_pkg_config(ctx):
    work = ctx.fresh_dir("pkg_config")
    app = build_with_pkg_config(ctx, ctx.prefix, work, static=False)
    run_example(ctx, app, work / "home", ctx.prefix / "share/vellble/resources")
    return work


# --- add_subdirectory -------------------------------------------------------

# The builds of the source tree below test how the library is built, installed
# and found, not its code (the build under test did that): as unity builds they
# compile in about a third of the time, and they show that a host may build the
# library that way.
UNITY_BUILD = "-DCMAKE_UNITY_BUILD=ON"

# Targets and build folders a host project must not get from add_subdirectory.
NOT_FOR_HOSTS = re.compile(r"^(vellble_cli|embedding_example|test_\w+|bench_\w+|fuzz_\w+|"
                           r"vellble_test_\w+|gmock\w*|gtest\w*)$")


def test_add_subdirectory(ctx):
    work = ctx.fresh_dir("add_subdirectory")
    src = ctx.consumer("add_subdirectory", work)
    build = work / "build"
    step(f"configure {src} adding {ctx.source}")
    ctx.cmake_configure(src, build, f"-DVELLBLE_SOURCE_DIR={ctx.source}", UNITY_BUILD)
    ctx.cmake_build(build)

    step("check that only the library was built")
    targets = run(["ninja", "-C", build, "-t", "targets", "all"], capture=True).stdout
    names = {Path(line.split(":")[0]).name for line in targets.splitlines()}
    unwanted = sorted(n for n in names if NOT_FOR_HOSTS.match(n))
    check(not unwanted, f"the host build has targets it should not: {unwanted}")
    folders = [f for f in ("tools", "tests", "bench", "fuzz") if (build / "vellble" / f).exists()]
    check(not folders, f"the host build has vellble build folders {folders}")
    built = sorted(p.name for p in (build / "vellble").rglob("lib*") if p.is_file())
    print("built libraries:", ", ".join(built))
    check(any(n.startswith("libvellble.so") for n in built), "libvellble.so was not built")
    check(not any("testing" in n for n in built), f"the test-support library was built: {built}")

    run_example(ctx, build / "app", work / "home", ctx.source / "resources")
    return work


# --- static -----------------------------------------------------------------

def test_static(ctx):
    work = ctx.fresh_dir("static")
    build, prefix = work / "vellble-build", work / "prefix"
    step("configure and build a static library of the source tree")
    args = ["cmake", "-S", ctx.source, "-B", build, "-G", "Ninja",
            f"-DCMAKE_CXX_COMPILER={ctx.cxx}", "-DVELLBLE_BUILD_SHARED=OFF",
            "-DVELLBLE_BUILD_TOOLS=OFF", "-DVELLBLE_BUILD_TESTS=OFF", "-DVELLBLE_BUILD_BENCH=OFF",
            "-DVELLBLE_BUILD_API_DOCS=OFF", f"-DCMAKE_INSTALL_LIBDIR={ctx.libdir}", UNITY_BUILD]
    run(args)
    ctx.cmake_build(build)
    run(["cmake", "--install", build, "--prefix", prefix], capture=True)
    check((prefix / ctx.libdir / "libvellble.a").is_file(), "libvellble.a was not installed")
    check((prefix / ctx.libdir / "libvellble-interop.a").is_file(),
          "the recordings library was not installed beside the static library")
    check(not list((prefix / ctx.libdir).glob("libvellble.so*")), "a shared library was installed")

    step("find_package consumer of the static library")
    consumer = work / "find_package"
    consumer.mkdir()
    src = ctx.consumer("find_package", consumer)
    ctx.cmake_configure(src, consumer / "build", f"-DCMAKE_PREFIX_PATH={prefix}")
    ctx.cmake_build(consumer / "build")
    run_testing_probe(consumer / "build/testing_probe")
    # A program that linked the library statically and does not live in an
    # installation's bin folder uses the source tree's resources.
    run_example(ctx, consumer / "build/app", work / "home", None)

    step("pkg-config --static consumer of the static library")
    direct = work / "pkg_config"
    direct.mkdir()
    app = build_with_pkg_config(ctx, prefix, direct, static=True)
    run_example(ctx, app, work / "home", None)
    return work


# --- deb --------------------------------------------------------------------

# The packages cpack makes, the files each must hold (below /usr, {lib} the
# library folder), the run-time packages it must depend on (found by
# dpkg-shlibdeps, or the project's own) and those it must not.
PACKAGES = {
    "libvellble1": {
        "files": ["{lib}/libvellble.so.1", "/share/vellble/resources/sample-drive.jsonl"],
        "depends": ["libc6", "libstdc++6", "libcurl4", "libssl3", "libzip4", "libpng16-16"],
        "not_depends": ["libpcap0.8", "libpugixml1v5", "nlohmann-json3-dev"],
    },
    "libvellble-interop1": {
        "files": ["{lib}/libvellble-interop.so.1"],
        "depends": ["libvellble1", "libpcap0.8", "libpugixml1v5"],
        "not_depends": [],
    },
    "libvellble-dev": {
        "files": ["{lib}/libvellble.so", "{lib}/libvellble-interop.so",
                  "{lib}/cmake/vellble/vellbleConfig.cmake",
                  "{lib}/cmake/vellble/vellbleConfigVersion.cmake",
                  "{lib}/cmake/vellble/vellbleTargets.cmake", "{lib}/pkgconfig/vellble.pc",
                  "/include/vellble/receiver/receiver.hpp", "/include/vellble/version.hpp",
                  "/include/vellble/export.hpp", "/include/vellble/config.hpp"],
        "depends": ["libvellble1", "libvellble-interop1", "nlohmann-json3-dev"],
        "not_depends": [],
    },
    "vellble": {
        "files": ["/bin/vellble", "/share/man/man1/vellble.1.gz",
                  "/share/man/man1/vellble-replay.1.gz", "/share/man/man5/vellble-json.5.gz",
                  "/share/bash-completion/completions/vellble",
                  "/share/zsh/vendor-completions/_vellble",
                  "/share/vellble/wireshark/vellble.lua"],
        "depends": ["libvellble1", "libvellble-interop1"],
        "not_depends": ["nlohmann-json3-dev"],
        "recommends": ["bluez", "gpsd"],
    },
}
# The service's package, made where the BlueZ central is built. Its
# configuration example is a conffile in /etc.
DAEMON_PACKAGE = {
    "vellbled": {
        "files": ["/sbin/vellbled", "/lib/systemd/system/vellbled.service",
                  "/lib/sysusers.d/vellbled.conf",
                  "/share/dbus-1/system.d/org.vellble.Receiver1.conf",
                  "/share/dbus-1/interfaces/org.vellble.Receiver1.xml",
                  "/share/man/man8/vellbled.8.gz", "/share/man/man5/vellbled.conf.5.gz"],
        "etc_files": ["/etc/vellble/vellbled.conf"],
        "depends": ["libvellble1", "libsystemd0", "systemd", "init-system-helpers"],
        "not_depends": ["vellble", "libvellble-interop1"],
        "recommends": ["bluez", "gpsd"],
    },
}


def debug_packages(packages):
    """The packages of the debug information of those with binaries in them."""
    return {f"{name}-dbgsym": name for name in packages if name != "libvellble-dev"}

# What lintian may still say about the packages (warnings; an error is never
# accepted), each with the reason it is not fixed here.
LINTIAN_ALLOWED = {
    # CPack 3.25 writes ldconfig calls into the postinst and postrm of every
    # package with a library under /usr/lib; the packages' triggers file has
    # dpkg run ldconfig as well, and the extra call does no harm.
    "maintscript-calls-ldconfig",
}


def package_files(deb):
    """The paths a package installs (/usr/...), directories included."""
    listing = run(["dpkg-deb", "-c", deb], capture=True).stdout
    return {line.split()[5].lstrip(".").rstrip("/") for line in listing.splitlines()}


def check_md5sums(debs, work):
    """Each package's md5sums names each of its files by its installed path."""
    for name, deb in sorted(debs.items()):
        control, data = work / name / "control", work / name / "data"
        data.mkdir(parents=True)
        run(["dpkg-deb", "-e", deb, control])
        run(["dpkg-deb", "-x", deb, data])
        listed = {}
        for line in (control / "md5sums").read_text().splitlines():
            digest, path = line.split(None, 1)
            listed[path] = digest
        present = {str(p.relative_to(data)): hashlib.md5(p.read_bytes()).hexdigest()
                   for p in data.rglob("*") if p.is_file() and not p.is_symlink()}
        check(listed == present, f"{name}'s md5sums do not match its files: "
              f"listed only {sorted(set(listed) - set(present))[:3]}, "
              f"unlisted {sorted(set(present) - set(listed))[:3]}, "
              f"wrong {sorted(p for p in listed if p in present and listed[p] != present[p])[:3]}")


def test_deb(ctx):
    work = ctx.fresh_dir("deb")
    step("cpack -G DEB")
    run(["cpack", "-G", "DEB", "--config", ctx.build / "CPackConfig.cmake", "-B", work / "out"],
        cwd=ctx.build)
    debs = {run(["dpkg-deb", "-f", deb, "Package"], capture=True).stdout.strip(): deb
            for deb in [*(work / "out").glob("*.deb"), *(work / "out").glob("*.ddeb")]}
    print("packages:", ", ".join(sorted(p.name for p in debs.values())))
    packages = {**PACKAGES, **(DAEMON_PACKAGE if ctx.daemon else {})}
    debug = debug_packages(packages)
    expected_names = sorted([*packages, *debug])
    check(sorted(debs) == expected_names, f"expected the packages {expected_names}, cpack made {sorted(debs)}")
    version = run(["dpkg-deb", "-f", debs["libvellble1"], "Version"], capture=True).stdout.strip()

    # The libraries go to Debian's multiarch library folder.
    triplet = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture=True).stdout.strip()
    libvellble = f"/usr/lib/{triplet}/libvellble.so.1"
    check(libvellble in package_files(debs["libvellble1"]),
          f"libvellble1 has no {libvellble} (a build tree configured before the library folder "
          "became the multiarch one keeps CMAKE_INSTALL_LIBDIR=lib: configure it afresh)")

    root = work / "root"
    for name, expected in packages.items():
        deb = debs[name]
        step(f"{name}: its files and dependencies")
        files = package_files(deb)
        paths = ["/usr" + f.format(lib="/" + ctx.libdir) for f in expected["files"]]
        paths += expected.get("etc_files", [])
        missing = [p for p in paths if p not in files]
        check(not missing, f"not in {name}: {missing}")
        depends = run(["dpkg-deb", "-f", deb, "Depends"], capture=True).stdout.strip()
        print(f"Depends: {depends}")
        named = {re.split(r"[\s(]", d.strip())[0] for d in depends.split(",")}
        absent = [p for p in expected["depends"] if p not in named]
        check(not absent, f"{name} does not depend on {absent}")
        wrong = [p for p in expected["not_depends"] if p in named]
        check(not wrong, f"{name} depends on {wrong}")
        recommends = run(["dpkg-deb", "-f", deb, "Recommends"], capture=True).stdout.strip()
        check(sorted(d.strip() for d in recommends.split(",") if d.strip())
              == sorted(expected.get("recommends", [])),
              f"{name} recommends {recommends!r}, not {expected.get('recommends', [])}")
        run(["dpkg-deb", "-x", deb, root])

        step(f"{name}: its copyright file and changelog")
        doc = root / "usr/share/doc" / name
        copyright_text = (doc / "copyright").read_text() if (doc / "copyright").is_file() else ""
        check(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
            f"{name} has no machine-readable {doc / 'copyright'}")
        check(re.search(r"^Files: \*\nCopyright: vellble developers\n", copyright_text, re.M),
              f"{name}'s copyright file does not name the project's files and their holder")
        check((doc / "changelog.gz").is_file(), f"{name} has no {doc / 'changelog.gz'}")
        changelog = check_gzip_n(doc / "changelog.gz")
        check(changelog.startswith(f"vellble ({version}) "),
              f"the changelog's latest entry is not for {version}:\n{changelog.splitlines()[0]}")

    step("the man pages")
    check_man_pages(root / "usr/share/man")

    if ctx.api_docs_dir:
        step("the API reference in libvellble-dev")
        html = "/usr/share/doc/libvellble-dev/html"
        files = package_files(debs["libvellble-dev"])
        pages = [f"{html}/index.html", f"{html}/classvellble_1_1VellBLE_1_1Receiver.html"]
        missing = [p for p in pages if p not in files]
        check(not missing, f"not in libvellble-dev: {missing}")
        index = (root / html.lstrip("/") / "index.html").read_text(encoding="utf-8")
        check("VellBLE::Receiver" in index, "the API reference's main page does not name the receiver")

    step("stripped binaries, their debug information in the -dbgsym packages")
    debug_root = work / "debug-root"
    for debug_name, name in debug.items():
        deb = debs[debug_name]
        depends = run(["dpkg-deb", "-f", deb, "Depends"], capture=True).stdout.strip()
        check(depends == f"{name} (= {version})", f"{debug_name} depends on {depends!r}")
        run(["dpkg-deb", "-x", deb, debug_root])
        debug_files = package_files(deb)
        binaries = [f for f in package_files(debs[name])
                    if (root / f.lstrip("/")).is_file() and not (root / f.lstrip("/")).is_symlink()
                    and (root / f.lstrip("/")).read_bytes()[:4] == b"\x7fELF"]
        check(binaries, f"{name} holds no binaries")
        for binary in binaries:
            described = run(["file", "-b", root / binary.lstrip("/")], capture=True).stdout
            print(f"{binary}: {described.strip()}")
            check(", stripped" in described, f"{binary} in {name} is not stripped")
            notes = run(["readelf", "-n", root / binary.lstrip("/")], capture=True).stdout
            build_id = re.search(r"Build ID: ([0-9a-f]{3,})", notes)
            check(build_id, f"{binary} has no build id")
            debug = f"/usr/lib/debug/.build-id/{build_id.group(1)[:2]}/{build_id.group(1)[2:]}.debug"
            check(debug in debug_files, f"{debug_name} has no {debug} for {binary}")
            described = run(["file", "-b", debug_root / debug.lstrip("/")], capture=True).stdout
            check("with debug_info" in described, f"{debug} holds no debug information: {described}")
        link = debug_root / "usr/share/doc" / debug_name
        check(link.is_symlink() and os.readlink(link) == name,
              f"{debug_name}'s documentation is not a link to {name}'s")
    check_md5sums(debs, work / "md5")

    step("lintian")
    result = run(["lintian", "--no-cfg", "--fail-on", "none", "--tag-display-limit", "0",
                  *sorted(debs.values())], capture=True)
    print(result.stdout, end="")
    tags = re.findall(r"^([EW]): (\S+?)(?: \w+)?: (\S+)", result.stdout, re.M)
    errors = sorted({f"{package}: {tag}" for level, package, tag in tags if level == "E"})
    check(not errors, f"lintian reports errors: {errors}")
    unexpected = sorted({f"{package}: {tag}" for _, package, tag in tags if tag not in LINTIAN_ALLOWED})
    check(not unexpected, f"lintian warns of what the packaging should fix: {unexpected}")
    stale = sorted(LINTIAN_ALLOWED - {tag for _, _, tag in tags})
    if stale:
        print(f"note: lintian no longer reports {stale}; take them off LINTIAN_ALLOWED")

    step("the library's control files")
    control = work / "control"
    run(["dpkg-deb", "-e", debs["libvellble1"], control])
    shlibs = (control / "shlibs").read_text() if (control / "shlibs").exists() else ""
    print(f"shlibs: {shlibs.strip()}")
    check(re.search(r"^libvellble 1 libvellble1 \(>= 1\.0\.0\)$", shlibs, re.M),
          "libvellble1 has no shlibs entry for libvellble.so.1")
    triggers = (control / "triggers").read_text() if (control / "triggers").exists() else ""
    check(re.search(r"^activate-noawait ldconfig$", triggers, re.M),
          "libvellble1 does not have dpkg run ldconfig when installed")

    step("run the tool of the unpacked packages")
    cli = root / "usr/bin/vellble"
    libdir = root / "usr" / ctx.libdir
    # No library path: the tool finds the libraries beside it by its run path.
    ldd = run(["ldd", cli], capture=True).stdout
    print(ldd, end="")
    check("not found" not in ldd, "ldd: a library of the tool is not found")
    for own_lib in ("libvellble.so.1", "libvellble-interop.so.1"):
        own = re.search(re.escape(own_lib) + r" => (\S+)", ldd)
        check(own and Path(own.group(1)).resolve().parent == libdir.resolve(),
              f"the tool does not load the packages' own {own_lib}")

    if ctx.daemon:
        step("vellbled: its configuration a conffile, its unit verifies, a bad setting is named")
        control = work / "vellbled-control"
        run(["dpkg-deb", "-e", debs["vellbled"], control])
        conffiles = (control / "conffiles").read_text().split() if (control / "conffiles").exists() else []
        check(conffiles == DAEMON_PACKAGE["vellbled"]["etc_files"],
              f"vellbled's conffiles are {conffiles}")
        for script in ("postinst", "prerm", "postrm"):
            check(os.access(control / script, os.X_OK), f"vellbled has no executable {script}")
        check_daemon(root / "usr/sbin/vellbled", root / "usr/lib/systemd/system/vellbled.service",
                     root / "usr/share/man", work, rewrite_exec="/usr/sbin/vellbled")
        step("the packages' vellbled publishes a drive to their vellble watch as their replay prints it")
        daemon_test = ctx.build / "tests/integration/test_integration_daemon"
        if daemon_test.exists():
            run([daemon_test, "--gtest_filter=Daemon.PublishesTheDriveToWatchAsReplayPrintsIt"],
                env=clean_environment(VELLBLE_TEST_VELLBLED=str(root / "usr/sbin/vellbled"),
                                      VELLBLE_TEST_VELLBLE=str(cli),
                                      VELLBLE_TEST_RESOURCES=str(ctx.source / "resources"),
                                      VELLBLE_TEST_FIXTURES=str(ctx.source / "tests/fixtures")))
        else:
            print(f"note: {daemon_test} is not built (the tests are off): the drive is not played")

    home = work / "home"
    home.mkdir()
    env = clean_environment(HOME=str(home))
    units = run([cli, "units"], env=env, capture=True).stdout
    check(units.startswith("id ") and len(units.splitlines()) > 10,
          f"vellble units listed no units:\n{units[:500]}")
    replay = run([cli, "replay"], env=env, capture=True)
    sample = (root / "usr/share/vellble/resources/sample-drive.jsonl").resolve()
    check(f"replay of {sample}:" in replay.stderr,
          f"the tool did not replay the package's sample:\n{replay.stderr[-2000:]}")
    check(re.search(r"delivered\s+[1-9]", replay.stderr), "the replay delivered nothing")

    step("the fallback reference data holds no signing key; the demo data set, named, does")
    fallback = root / "usr/share/vellble/resources"
    demo = fallback / "demo"
    for name in ("encryption.json", "Encryption_Checksum.txt"):
        check(not (fallback / name).exists(), f"the package's fallback data has {name}")
        check((demo / name).is_file(), f"the package's demo data has no {name}")
    key = subprocess.run([str(cli), "units", "--key"], env=env, capture_output=True, text=True)
    print(key.stdout + key.stderr, end="")
    check(key.returncode == 1 and "holds no signature key" in key.stderr,
          "the package's tool found a signing key without a download")
    named = run([cli, "replay", sample, "--resources", demo], env=env, capture=True)
    built = run([ctx.build / "tools/vellble/vellble", "replay",
                 ctx.source / "resources/sample-drive.jsonl", "--resources",
                 ctx.source / "resources/demo"], env=env, capture=True)
    check(named.stdout == replay.stdout == built.stdout,
          "the package's sample replay, with the demo data named or not, differs from the build's")
    return work


def test_cleanup(ctx):
    step(f"remove {ctx.prefix}")
    shutil.rmtree(ctx.prefix, ignore_errors=True)
    try:
        ctx.scratch.rmdir()  # only when no other test is using it
    except OSError:
        pass


TESTS = {
    "install": test_install, "find_package": test_find_package, "pkg_config": test_pkg_config,
    "install_without_docs": test_install_without_docs,
    "add_subdirectory": test_add_subdirectory, "static": test_static, "deb": test_deb,
    "cleanup": test_cleanup,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=TESTS)
    parser.add_argument("--source", required=True, help="the vellble source tree")
    parser.add_argument("--build", required=True, help="the build tree the tests run in")
    parser.add_argument("--libdir", default="lib", help="CMAKE_INSTALL_LIBDIR of the build")
    parser.add_argument("--docs-dir", help="the folder the build makes the man pages in, if it does")
    parser.add_argument("--api-docs-dir",
                        help="the folder the build makes the API reference in, if it does")
    parser.add_argument("--cxx", default="c++", help="the C++ compiler of the build")
    parser.add_argument("--jobs", default="6")
    parser.add_argument("--sanitize", action="store_true",
                        help="the library was built with the sanitizers")
    parser.add_argument("--daemon", action="store_true",
                        help="the build makes the service, vellbled")
    options = parser.parse_args()
    ctx = Context(options)
    try:
        work = TESTS[options.kind](ctx)
    except Failure as failure:
        print(f"FAILED ({options.kind}): {failure}", flush=True)
        print(f"scratch files kept in {ctx.scratch}")
        return 1
    if work is not None:
        shutil.rmtree(work, ignore_errors=True)
    print(f"PASSED ({options.kind})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
