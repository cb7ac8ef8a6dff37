#!/usr/bin/python3
"""Faults nobody picks by hand: the updater's command line under random I/O failures and kills.

Each path -- an update through packages, an update through the file store, a repair, and the
updater's update of itself -- runs from Varn 1.0 (or a damaged 1.1.1) under fiu-run, with calls
of one class failing at random (open/close, read/write, directory calls), seeded. A small
preloaded library (faultshim) decides every failure from the seed and logs it, and also fails the
calls that libfiu does not wrap (renameat2, unlinkat, mkdir, rmdir, linkat, openat, readdir64).
Other runs are killed (SIGKILL) at random moments.

After every run:
  - the updater did not die by a signal, hang, or print no message on failure;
  - exit 0 only when the game is exactly 1.1.1 with the player's files, and no journal is left;
    a working folder left beside it is named in what the run said;
  - otherwise the game is exactly a whole version -- the one it had (or, through packages, the
    Patch's), or 1.1.1 when the failure came after the last change -- or a journal is left for
    the next run;
  - nothing outside the sourcemods folder and the updater's own folder changed.
Then the updater runs once more without faults: the game must be 1.1.1, nothing of the updater's
may be left in the sourcemods folder, and --verify must exit 0.

  campaign.py BUILD-DIR SHIM [--seed N] [--runs N] [--kills N] [--paths a,b] [--classes a,b]
              [--replay RUN] [--keep]

A violation prints the name of its run (path:class:seed:probability, or path:kill:seed); --replay
runs just that one. The summary line counts runs, injected faults and checks.
"""

import argparse
import hashlib
import http.server
import os
import random
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PATHS = ("package", "store", "repair", "self-update")
CLASSES = ("oc", "rw", "dir")
PROBABILITIES = (0.003, 0.01, 0.03, 0.1)
RUN_TIMEOUT = 150  # seconds: a run that takes longer hangs (a start of 7-Zip that fails waits 30 s)
NEWER_UPDATER = "99.0"


class Violation(Exception):
    pass


# ---------------------------------------------------------------- the release and the homes

def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())


def make_release(root, rng):
    """Base 1.0, Patch 1.1 and Fix 1.1.1 as folders; the tree of 1.1.1 as the player has it."""
    def version_file(folder, version):
        write(folder / "varngame/version.txt", f"version={version}\r\n")

    base = root / "base"
    version_file(base, "1.0")
    for folder in ("scripts", "scripts/weapons", "materials/harbour", "sound/ambient"):
        for i in range(12):
            write(base / f"varngame/{folder}/file{i:02}.txt", f"1.0 {folder} {i}\n" * (1 + i))
    write(base / "varngame/pak01.vpk", rng.randbytes(1 << 20))
    write(base / "varngame/bin/client.so", rng.randbytes(64 << 10))

    patch = root / "patch"
    version_file(patch, "1.1")
    for i in range(0, 12, 2):
        write(patch / f"varngame/scripts/weapons/file{i:02}.txt", f"1.1 weapon {i}\n")
    for i in range(8):
        write(patch / f"varngame/maps/harbour/part{i}.bsp", rng.randbytes(8 << 10))
    write(patch / "varngame/pak01.vpk", rng.randbytes(1 << 20))

    fix = root / "fix"
    version_file(fix, "1.1.1")
    for i in range(0, 12, 3):
        write(fix / f"varngame/sound/ambient/file{i:02}.txt", f"1.1.1 sound {i}\n")
    for i in range(6):
        write(fix / f"varngame/materials/lighthouse/lamp{i}.vmt", f"lamp {i}\n")
    write(fix / "varngame/bin/client.so", rng.randbytes(64 << 10))

    tree = root / "tree"
    for folder in (base, patch, fix):
        shutil.copytree(folder, tree, dirs_exist_ok=True)
    write(tree / "varngame/cfg/autoexec.cfg", "// your own settings go here\n")
    write(root / "changes.txt", "Patch 1.1: the harbour.\nFix 1.1.1: the lighthouse.\n")
    return base, patch, fix, tree


def publish(build, release, out, url, tree, updater):
    command = [str(build / "tools/varn-release"), "--base-url", url, "--out", str(out),
               "--base", str(release / "base"), "--patch", str(release / "patch"),
               "--fix", str(release / "fix"), "--changelog", str(release / "changes.txt"),
               "--updater", str(updater), "--updater-version", NEWER_UPDATER,
               "--updater-linux", str(updater), "--updater-linux-version", NEWER_UPDATER, "--expires", "30"]
    if tree:
        command += ["--tree", str(release / "tree"), "--keep", "varngame/cfg/autoexec.cfg"]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))


def add_player_files(varngame):
    write(varngame / "cfg/autoexec.cfg", "bind k kill // the player's own\n")
    write(varngame / "custom/notes.txt", "my notes\n")


class Sandbox:
    """A home with Varn installed, the updater's folder and a bystander, copied per run."""

    def __init__(self, folder):
        self.folder = folder
        self.home = folder / "home"
        self.sourcemods = self.home / "steam/steamapps/sourcemods"
        self.varngame = self.sourcemods / "varngame"
        self.data = self.home / "data"
        self.updater = folder / "bin/VarnUpdater"

    def environment(self):
        return dict(os.environ, HOME=str(self.home), XDG_DATA_HOME=str(self.data),
                    XDG_CONFIG_HOME=str(self.home / "config"), XDG_RUNTIME_DIR=str(self.folder),
                    TMPDIR=str(self.folder / "tmp"), QT_QPA_PLATFORM="offscreen")


def snapshot(folder, skipped=()):
    """Every entry under `folder` but the `skipped` subfolders: its kind and, for a file, its
    content's hash."""
    entries = {}
    for root, folders, files in os.walk(folder):
        base = Path(root)
        for name in sorted(folders):
            path = base / name
            relative = str(path.relative_to(folder))
            if relative in skipped:
                folders.remove(name)
            elif path.is_symlink():
                entries[relative] = "link " + os.readlink(path)
            else:
                entries[relative] = "folder"
        for name in files:
            path = base / name
            relative = str(path.relative_to(folder))
            if relative in skipped:
                continue
            if path.is_symlink():
                entries[relative] = "link " + os.readlink(path)
            else:
                entries[relative] = hashlib.sha256(path.read_bytes()).hexdigest()
    return entries


def outside(sandbox):
    """What the updater must leave alone: the home but for the sourcemods and its own folder,
    and its executable with the new one staged beside it, which the updater's own update
    replaces (checked apart)."""
    return snapshot(sandbox.folder, ("home/steam/steamapps/sourcemods", "home/data/Varn", "tmp",
                                     "faults.log", "bin/VarnUpdater", "bin/VarnUpdater.new"))


def difference(found, expected):
    lines = []
    for path in sorted(set(found) | set(expected)):
        if path not in found:
            lines.append(f"missing {path}")
        elif path not in expected:
            lines.append(f"extra {path}")
        elif found[path] != expected[path]:
            lines.append(f"changed {path}")
    return ", ".join(lines[:6]) + (f" (+{len(lines) - 6} more)" if len(lines) > 6 else "")


# ---------------------------------------------------------------- the campaign

class Campaign:
    def __init__(self, build, shim, work, port):
        self.build = build
        self.shim = shim
        self.work = work
        self.url_root = f"http://127.0.0.1:{port}/"
        self.runs = 0
        self.faults = 0
        self.checks = 0
        self.kills = 0
        self.violations = []
        self.replaying = False
        rng = random.Random(27)
        release = work / "release"
        base, patch, fix, tree = make_release(release, rng)
        shutil.copy(build / "app/VarnUpdater", work / "VarnUpdater")
        # The updater offered: another file than the running one, so that its arrival shows.
        published = work / "VarnUpdater-new"
        published.write_bytes((build / "app/VarnUpdater").read_bytes() + b"\0newer updater\0")
        published.chmod(0o755)
        self.new_updater = hashlib.sha256(published.read_bytes()).hexdigest()
        self.old_updater = hashlib.sha256((work / "VarnUpdater").read_bytes()).hexdigest()
        publish(build, release, work / "www/packages", self.url_root + "packages/", False, published)
        publish(build, release, work / "www/store", self.url_root + "store/", True, published)

        # The start of each path, and the states a run may leave.
        self.starts = {}
        start = work / "start-1.0"
        self.make_home(start, [base])
        self.starts["package"] = self.starts["store"] = start
        self.version_10 = snapshot(Sandbox(start).varngame)
        patched = work / "expected-1.1"
        self.make_home(patched, [base, patch])
        self.version_11 = snapshot(Sandbox(patched).varngame)
        through_packages = work / "expected-1.1.1"
        self.make_home(through_packages, [base, patch, fix])
        self.version_111 = snapshot(Sandbox(through_packages).varngame)

        # The store's result from a clean run: checked against the packages' (the same files
        # but for the removed ones, of which this release has none).
        store_done = self.fresh("store-done", "store")
        code, out, err = self.updater(store_done, "store", ["--install"])
        if code != 0 or snapshot(store_done.varngame) != self.version_111:
            raise SystemExit(f"campaign: a clean update through the store failed ({code}): {err}"
                             f" {difference(snapshot(store_done.varngame), self.version_111)}")
        # A repair starts from 1.1.1 with files missing and damaged.
        damaged = work / "start-damaged"
        shutil.copytree(store_done.folder, damaged, symlinks=True)
        sandbox = Sandbox(damaged)
        for relative in ("scripts/file03.txt", "maps/harbour/part2.bsp", "materials/lighthouse/lamp1.vmt"):
            (sandbox.varngame / relative).unlink()
        shutil.rmtree(sandbox.varngame / "sound/ambient")
        (sandbox.varngame / "pak01.vpk").write_bytes(b"damaged")
        (sandbox.varngame / "scripts/weapons/file02.txt").write_text("damaged\n")
        self.starts["repair"] = damaged
        self.damaged = snapshot(sandbox.varngame)
        self.starts["self-update"] = store_done.folder

    def make_home(self, folder, components):
        sandbox = Sandbox(folder)
        for component in components:
            shutil.copytree(component, sandbox.sourcemods, dirs_exist_ok=True)
        add_player_files(sandbox.varngame)
        write(sandbox.home / "steam/steamapps/common/Other/game.txt", "another game\n")
        write(sandbox.home / "notes.txt", "the player's\n")
        (sandbox.data / "Varn").mkdir(parents=True)
        (sandbox.folder / "tmp").mkdir()
        sandbox.updater.parent.mkdir()
        shutil.copy(self.work / "VarnUpdater", sandbox.updater)

    def fresh(self, name, path):
        folder = self.work / "runs" / name
        if folder.exists():
            shutil.rmtree(folder)
        # The executable is shared: the updater's own update replaces it by renaming over it.
        shutil.copytree(self.starts[path], folder, symlinks=True,
                        ignore=lambda where, names: ["VarnUpdater"] if where.endswith("/bin") else [])
        sandbox = Sandbox(folder)
        os.link(Sandbox(self.starts[path]).updater, sandbox.updater)
        return sandbox

    def updater(self, sandbox, path, arguments, faults=None, kill_after=None):
        """Runs the sandbox's updater; (exit code or -signal, stdout, stderr). `faults`:
        (class, seed, probability, log file)."""
        site = "store/" if path != "package" else "packages/"
        command = [str(sandbox.updater), *arguments, "--game-folder", str(sandbox.sourcemods),
                   "--update-url", self.url_root + site + "updatevarn.cfg"]
        environment = sandbox.environment()
        if faults:
            fault_class, seed, probability, log = faults
            # fiu-run sets LD_PRELOAD to its own libraries: the shim joins them after it.
            libraries = "/usr/lib/fiu/fiu_run_preload.so /usr/lib/fiu/fiu_posix_preload.so"
            command = ["fiu-run", "-x", "-f", "", "env", f"LD_PRELOAD={libraries} {self.shim}",
                       *command]
            environment.update(VARN_FAULT_CLASS=fault_class, VARN_FAULT_SEED=str(seed),
                               VARN_FAULT_PROBABILITY=str(probability), VARN_FAULT_LOG=str(log))
        process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        timer = None
        if kill_after is not None:
            # The whole run: 7-Zip too, as a power cut or the task manager would stop it.
            timer = threading.Timer(kill_after, lambda: os.killpg(process.pid, signal.SIGKILL))
            timer.start()
        try:
            out, err = process.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            return None, "", f"hung for more than {RUN_TIMEOUT} s"
        finally:
            if timer:
                timer.cancel()
        self.wait_for_replacement(sandbox)
        return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def wait_for_replacement(self, sandbox):
        """The updater's replacement runs after it ends, in a shell of its own: wait for it."""
        for _ in range(100):
            found = subprocess.run(["pgrep", "-f", str(sandbox.updater) + "\\b"], capture_output=True)
            if not [p for p in found.stdout.split() if p]:
                return
            time.sleep(0.05)

    # ------------------------------------------------------------ the rules

    def check(self, condition, what):
        self.checks += 1
        if not condition:
            raise Violation(what)

    def expected_after(self, path):
        return self.version_111

    def allowed_before(self, path):
        # Where the store fails, the packages serve: the Patch's may then be in place.
        if path in ("package", "store"):
            return [self.version_10, self.version_11]
        if path == "repair":
            return [self.damaged]
        return [self.version_111]

    def check_run(self, sandbox, path, code, out, err, before_outside, killed):
        self.check(code is not None, err)
        self.check(killed or code >= 0, f"died by signal {-code if code else ''}: {err.strip()[-300:]}")
        self.check(killed or code != 130, f"exit 130 (interrupted) though nobody interrupted it: {err.strip()[-300:]}")
        game = snapshot(sandbox.varngame)
        journal = (sandbox.sourcemods / ".varn-apply.journal").exists()
        if code == 0:
            self.check(game == self.expected_after(path),
                       f"exit 0 but the game is not 1.1.1: {difference(game, self.expected_after(path))}")
            self.check(not journal, "exit 0 with the journal left")
            # A working folder that could not go is told; the next run removes it.
            left = sorted(p.name for p in sandbox.sourcemods.iterdir() if p.name != "varngame")
            self.check(all(name in out + err for name in left),
                       f"exit 0 with {left} left in the sourcemods folder, and not told")
        elif not killed:
            # --verify and --repair tell what is damaged on the standard output, with exit 10.
            said = err if code != 10 else out
            self.check(said.strip() != "", f"exit {code} without a message")
        if code != 0:
            # A whole version either way: a kill, or a failing check after the last change, can
            # come after the update is complete.
            whole = self.allowed_before(path) + [self.version_111]
            self.check(journal or game in whole,
                       f"failed ({code}) with neither the old version nor a journal: "
                       f"{difference(game, self.allowed_before(path)[-1])}; said: {err.strip()[-300:]}")
        self.check(outside(sandbox) == before_outside,
                   f"changed outside the sourcemods folder: {difference(outside(sandbox), before_outside)}")
        if path == "self-update":
            # The swap runs after the updater has ended, where it can no longer tell of a
            # failure: the executable must be whole, and the next run must bring the new one.
            executable = hashlib.sha256(sandbox.updater.read_bytes()).hexdigest()
            self.check(executable in (self.old_updater, self.new_updater),
                       "the updater's executable is neither the old one nor the new one")

    def check_next_run(self, sandbox, path):
        """A run without faults finishes what the faulted one left."""
        arguments = ["--repair"] if path == "repair" else ["--install"]
        if path == "self-update":
            arguments.append("--self-update")
        code, out, err = self.updater(sandbox, path, arguments)
        self.runs += 1
        game = snapshot(sandbox.varngame)
        self.check(code == 0, f"the next run without faults failed ({code}): {err.strip()[-300:]}")
        self.check(game == self.version_111,
                   f"after the next run the game is not 1.1.1: {difference(game, self.version_111)}")
        left = sorted(p.name for p in sandbox.sourcemods.iterdir() if p.name != "varngame")
        self.check(not left, f"after the next run the sourcemods folder holds {left}")
        if path == "self-update":
            executable = hashlib.sha256(sandbox.updater.read_bytes()).hexdigest()
            self.check(executable == self.new_updater, "after the next run the updater was not replaced")
            self.check(not sandbox.updater.with_name("VarnUpdater.new").exists(),
                       "after the next run the new updater was left beside the old one")
        # The packages' manifest names no file index: the store's, of the same version, serves.
        code, out, err = self.updater(sandbox, "store", ["--verify"])
        self.runs += 1
        self.check(code == 0, f"--verify after the next run exits {code}: {(out + err).strip()[-400:]}")

    def arguments(self, path):
        return {"package": ["--install"], "store": ["--install"], "repair": ["--repair"],
                "self-update": ["--install", "--self-update"]}[path]

    def one(self, run):
        """One run from its name; True when every check held."""
        parts = run.split(":")
        path = parts[0]
        sandbox = self.fresh(run.replace(":", "-"), path)
        before_outside = outside(sandbox)
        faults = None
        kill_after = None
        log = sandbox.folder / "faults.log"
        if parts[1] == "kill":
            kill_after = random.Random(int(parts[2])).uniform(0, self.durations[path])
        else:
            faults = (parts[1], int(parts[2]), float(parts[3]), log)
        code, out, err = self.updater(sandbox, path, self.arguments(path), faults, kill_after)
        self.runs += 1
        said = " / ".join((out + err).strip().splitlines()[-3:])
        injected = log.read_text().splitlines() if log.exists() else []
        self.faults += len(injected)
        killed = kill_after is not None and code == -signal.SIGKILL
        self.kills += killed
        if self.replaying:
            print(f"{run}: exit {code}: {said}", flush=True)
        try:
            self.check_run(sandbox, path, code, out, err, before_outside, killed)
            self.check_next_run(sandbox, path)
        except Violation as violation:
            faults_text = f"; faults: {', '.join(injected[:8])}" if injected else ""
            self.violations.append(f"{run}: {violation} (exit {code}){faults_text}")
            print(f"VIOLATION {run}: {violation}\n  the run said: {said}{faults_text}", flush=True)
            print(f"  replay: {sys.argv[0]} {self.build} {self.shim} --replay {run}", flush=True)
            return False
        shutil.rmtree(sandbox.folder)
        return True

    def measure(self, paths):
        """How long a clean run of each path takes: the kills fall within it."""
        self.durations = {}
        for path in paths:
            sandbox = self.fresh("measure-" + path, path)
            started = time.monotonic()
            code, out, err = self.updater(sandbox, path, self.arguments(path))
            if code != 0:
                raise SystemExit(f"campaign: a clean run of {path} failed ({code}): {err}")
            self.durations[path] = time.monotonic() - started
            shutil.rmtree(sandbox.folder)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    # A client that fails a read or is killed drops its connection: no news here.
    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("shim", type=Path)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--runs", type=int, default=3, help="faulted runs per path and class")
    parser.add_argument("--kills", type=int, default=50, help="kills per path")
    parser.add_argument("--paths", default=",".join(PATHS))
    parser.add_argument("--classes", default=",".join(CLASSES))
    parser.add_argument("--replay", default=None)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    options = parser.parse_args()
    if not shutil.which("fiu-run"):
        print("campaign: fiu-run is missing (Debian: fiu-utils)")
        return 1
    seed = options.seed if options.seed is not None else int(time.time()) % 100000
    paths = options.paths.split(",")
    if options.replay:
        paths = [options.replay.split(":")[0]]

    work = Path(tempfile.mkdtemp(prefix="varn-faults-"))
    www = work / "www"
    www.mkdir()
    handler = lambda *a, **k: QuietHandler(*a, directory=str(www), **k)
    server = QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    started = time.monotonic()
    try:
        campaign = Campaign(options.build.resolve(), options.shim.resolve(), work, server.server_address[1])
        campaign.measure(paths)
        if options.replay:
            runs = [options.replay]
            campaign.replaying = True
        else:
            rng = random.Random(seed)
            runs = []
            for path in paths:
                for fault_class in options.classes.split(","):
                    for _ in range(options.runs):
                        runs.append(f"{path}:{fault_class}:{rng.randrange(1 << 30)}:"
                                     f"{rng.choice(PROBABILITIES)}")
                runs += [f"{path}:kill:{rng.randrange(1 << 30)}" for _ in range(options.kills)]
            print(f"campaign: seed {seed}, {len(runs)} runs; clean runs take "
                  + ", ".join(f"{p} {d:.1f} s" for p, d in campaign.durations.items()), flush=True)
        for run in runs:
            campaign.one(run)
        elapsed = time.monotonic() - started
        print(f"campaign: {campaign.runs} runs, {campaign.faults} faults injected, "
              f"{campaign.kills} kills, {campaign.checks} checks passed"
              f"{'' if not campaign.violations else ' but ' + str(len(campaign.violations)) + ' violated'}"
              f", {elapsed:.0f} s")
        for violation in campaign.violations:
            print("  " + violation)
        return 1 if campaign.violations else 0
    finally:
        server.shutdown()
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"campaign: work folder kept: {work}")


if __name__ == "__main__":
    sys.exit(main())
