"""The Windows service through the stand-in service manager: install and
uninstall, the dispatcher, and the Session 0 supervisor keeping one agent in
the console session. The test plays the manager (MIROVEX_STANDIN_SERVICE_DIR)."""
import grp
import json
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mirovex_testlib import EXE, Sandbox, LineReader  # noqa: E402

EXE_PATH = os.path.realpath(EXE)
INSTALLED = ("✅ Installed Windows Session 0 SYSTEM Service (BrenlowMirovexHost).\n"
             "   Start immediately with: sc.exe start BrenlowMirovexHost\n")
UNINSTALLED = "✅ Uninstalled Windows Service (BrenlowMirovexHost).\n"
TARGET = "mirovex_host_win::service::win_svc: "
NO_SESSION = 0xFFFFFFFF


def spawned_pid(line):
    # "Spawned headless SYSTEM DXGI agent (PID 123) in console session 1"
    return int(line.split("(PID ")[1].split(")")[0])


def open_child(pid, parent):
    """A pidfd for `parent`'s child `pid`, or None when that child has already
    ended and been reaped. Checks and signals go through the pidfd, so they can
    never reach another process that later gets the same id."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return None
    try:
        with open(f"/proc/{pid}/stat") as f:
            ppid = int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        ppid = None
    if ppid != parent:  # the id was reused before the pidfd was taken
        os.close(fd)
        return None
    return fd


def running(fd):
    """Whether the process behind the pidfd still runs (an exited process
    that waits to be reaped does not)."""
    return fd is not None and not select.select([fd], [], [], 0)[0]


def cmdline(pid):
    """The process's arguments, once it has replaced the spawning image."""
    deadline = time.monotonic() + 10
    while True:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().decode().split("\0")[:-1]
        if args or time.monotonic() > deadline:
            return args
        time.sleep(0.02)


def installable_program(box):
    """A program path that the stand-in installs the service from, and how to
    run the program so that it reports that path as its own. As root: a copy
    of the program in a folder only root may change, run as it is. A developer
    cannot make a file that root owns, so otherwise: a program root owns on
    this machine, named through MIROVEX_STANDIN_EXECUTABLE_PATH."""
    if os.geteuid() == 0:
        folder = box.path("Program Files", "Mirovex")
        os.makedirs(folder, mode=0o755)
        copy = os.path.join(folder, "mirovex")
        shutil.copy(EXE_PATH, copy)
        return copy, copy, {}
    system_program = os.path.realpath(sys.executable)
    return system_program, EXE, {"MIROVEX_STANDIN_EXECUTABLE_PATH": system_program}


class Registration(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.registry = self.box.path("standin", "services.json")

    def tearDown(self):
        self.box.close()

    def registered(self):
        try:
            with open(self.registry) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def test_install_uninstall_and_their_failures(self):
        path, program, env = installable_program(self.box)

        def run(*args):
            p = subprocess.run([program, *args], capture_output=True, env=self.box._env(env), timeout=60,
                               cwd=self.box.root)
            return p.returncode, p.stdout.decode(), p.stderr.decode()

        self.assertEqual(run("--install-service"), (0, INSTALLED, ""))
        with open(self.registry) as f:
            entry = json.load(f)["BrenlowMirovexHost"]
        self.assertEqual(entry["displayName"], "Brenlow Mirovex Zero-Trust Host Service")
        self.assertEqual(entry["binaryPath"], f'"{path}" --service')
        self.assertEqual((entry["serviceType"], entry["startType"], entry["errorControl"], entry["account"]),
                         ("SERVICE_WIN32_OWN_PROCESS", "SERVICE_AUTO_START", "SERVICE_ERROR_NORMAL", "LocalSystem"))

        code, out, err = run("--install-service")
        self.assertEqual((code, out, err), (1, "", "Error: The specified service already exists. (0x00000431)\n"))

        self.assertEqual(run("--uninstall-service"), (0, UNINSTALLED, ""))
        with open(self.registry) as f:
            self.assertEqual(json.load(f), {})
        self.assertEqual(run("--uninstall-service"), (1, "", "Error: Service not found\n"))
        # Both commands come before the record is loaded.
        self.assertFalse(os.path.exists(self.box.vault(service=True)))

    def test_a_quote_in_the_executable_path_is_refused(self):
        code, out, err = self.box.run("--install-service", env={"MIROVEX_STANDIN_EXECUTABLE_PATH": '/opt/a"b/mirovex'})
        self.assertEqual((code, out, err), (1, "", "Error: Unsafe quote character in executable path\n"))
        self.assertFalse(os.path.exists(self.registry))

    def test_install_refused_where_others_may_change_or_move_the_program(self):
        """Root stands in for the administrators: a program file or folder
        that another account owns or may write, or a folder above it that
        another account owns or may rename entries of, is refused, naming
        what and who; a path that only root may change is accepted. A program
        file owned by another account is refused with the advice to copy it,
        since moving it would keep its owner."""
        if os.geteuid() != 0:
            self.skipTest("the refusal cases give files to root and to another account, which needs root")
        system = "and the service would run the program as SYSTEM."
        move = ("Move the program into a folder only administrators can change, such as Program Files, and install "
                "it from there.")
        copy = ("A file that is moved keeps its owner, even inside Program Files: copy the program into a folder "
                "only administrators can change, such as Program Files, instead of moving it, and install the copy.")
        nobody, users = pwd.getpwuid(65534).pw_name, "group " + grp.getgrgid(100).gr_name
        safe = (0o755, 0)
        # Each case changes some of the four levels from `safe`: the folder two
        # above the program's, the one above it, the program's folder and the
        # program file; then what is named ("file", "folder", "parent",
        # "grandparent" or None when accepted) and who may change it, or
        # "owner" and whom the program file belongs to.
        cases = [
            ({"folder": (0o777, 0)}, "folder", "Everyone"),
            ({"folder": (0o1777, 0)}, "folder", "Everyone"),  # a shared temporary folder
            ({"folder": (0o775, (0, 100))}, "folder", users),
            ({"folder": (0o755, 65534)}, "folder", nobody),
            ({"file": (0o757, 0)}, "file", "Everyone"),
            ({"file": (0o755, 65534)}, "owner", f"{nobody}, who can change it"),
            ({"file": (0o757, 65534)}, "owner", f"{nobody}, who can change it, as can Everyone"),
            ({}, None, None),
            # A safe folder inside one that is not.
            ({"parent": (0o777, 0)}, "parent", "Everyone"),
            ({"parent": (0o755, 65534)}, "parent", nobody),
            ({"parent": (0o775, (0, 100))}, "parent", users),
            ({"grandparent": (0o757, 0)}, "grandparent", "Everyone"),
            ({"grandparent": (0o755, 65534), "parent": (0o777, 0)}, "parent", "Everyone"),  # the nearest first
            ({"file": (0o755, 65534), "parent": (0o777, 0)}, "owner", f"{nobody}, who can change it"),
            # Entries of a sticky folder are moved only by their owners; one
            # that others may write but not search cannot be renamed in.
            ({"parent": (0o1777, 0)}, None, None),
            ({"parent": (0o776, 0), "grandparent": (0o772, 0)}, None, None),
            ({"parent": (0o775, (0, 0))}, None, None),
        ]
        for n, (changed, named, who) in enumerate(cases):
            with self.subTest(case=n, changed=changed):
                grandparent = self.box.path("install-%d" % n)
                parent = os.path.join(grandparent, "programs")
                folder = os.path.join(parent, "미로벡스 Host")
                exe = os.path.join(folder, "MirovexHost-Win64.exe")
                os.makedirs(folder)
                with open(exe, "wb") as f:
                    f.write(b"MZ")
                levels = {"grandparent": grandparent, "parent": parent, "folder": folder, "file": exe}
                for level, path in levels.items():
                    mode, owner = changed.get(level, safe)
                    uid, gid = owner if isinstance(owner, tuple) else (owner, 0)
                    os.chown(path, uid, gid)
                    os.chmod(path, mode)
                code, out, err = self.box.run("--install-service", env={"MIROVEX_STANDIN_EXECUTABLE_PATH": exe})
                if named is None:
                    self.assertEqual((code, out, err), (0, INSTALLED, ""))
                    with open(self.registry) as f:
                        self.assertEqual(json.load(f)["BrenlowMirovexHost"]["binaryPath"], f'"{exe}" --service')
                    self.assertEqual(self.box.run("--uninstall-service")[0], 0)
                    continue
                if named == "owner":
                    cause, advice = f'the program file "{exe}" belongs to {who}', copy
                else:
                    what = {"file": f'the program file "{exe}"', "folder": "this folder",
                            "parent": f'the folder "{parent}" above it',
                            "grandparent": f'the folder "{grandparent}" above it'}[named]
                    cause, advice = f"{what} can be changed by {who}", move
                self.assertEqual((code, out), (1, ""), err)
                self.assertEqual(err, f'Error: Refusing to install the service from "{folder}": {cause}, {system} '
                                      f'{advice}\n')
                self.assertEqual(self.registered(), {})

        code, out, err = self.box.run("--install-service",
                                      env={"MIROVEX_STANDIN_EXECUTABLE_PATH": self.box.path("missing", "m.exe")})
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith('Error: Could not read who may change "'), err)
        self.assertEqual(self.registered(), {})

    def test_service_outside_the_service_manager_fails(self):
        code, out, err = self.box.run("--service")
        self.assertEqual((code, out, err), (1, "", "Error: Windows Service dispatcher failed: IO error in winapi call\n"))


class Supervisor(unittest.TestCase):
    """One service process per test, started as the manager would."""

    def setUp(self):
        self.box = Sandbox()
        self.scm = self.box.path("scm")
        os.makedirs(self.scm)
        os.mkfifo(os.path.join(self.scm, "control"))
        self.agents = {}  # pid -> pidfd (None once ended before it was taken)

    def tearDown(self):
        for fd in self.agents.values():
            if fd is not None:
                try:
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                os.close(fd)
        self.box.close()

    def alive(self, pid):
        return running(self.agents[pid])

    def kill_agent(self, pid):
        signal.pidfd_send_signal(self.agents[pid], signal.SIGKILL)

    def set_session(self, session):
        path = os.path.join(self.scm, "console-session")
        with open(path + ".tmp", "w") as f:
            f.write(str(session))
        os.replace(path + ".tmp", path)

    def start(self, session=1, env=None):
        self.set_session(session)
        env = dict(env or {}, MIROVEX_STANDIN_SERVICE_DIR=self.scm)
        self.proc = self.box.start("--service", env=env)
        self.out = LineReader(self.proc)

    def control(self, code):
        with open(os.path.join(self.scm, "control"), "w") as f:
            f.write(f"{code}\n")

    def controls(self):
        try:
            with open(os.path.join(self.scm, "controls.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def statuses(self):
        try:
            with open(os.path.join(self.scm, "status.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def wait_spawned(self, session, start=0):
        i = self.out.wait_for(TARGET + "Spawned headless SYSTEM DXGI agent", 30, start)
        line = self.out.lines[i]
        self.assertTrue(line.endswith(f") in console session {session}"), line)
        pid = spawned_pid(line)
        self.agents[pid] = open_child(pid, self.proc.pid)
        return i, pid

    def stop_and_wait(self, code=1):
        """Sends a stop control; the seconds until STOPPED was reported."""
        t0 = time.monotonic()
        self.control(code)
        while not any(s["state"] == "SERVICE_STOPPED" for s in self.statuses()):
            self.assertLess(time.monotonic() - t0, 30, "no STOPPED report")
            time.sleep(0.01)
        elapsed = time.monotonic() - t0
        self.assertEqual(self.proc.wait(30), 0)
        return elapsed

    def assert_reports(self, exit_code=0, specific=0):
        running = {"serviceType": "SERVICE_WIN32_OWN_PROCESS", "state": "SERVICE_RUNNING",
                   "controlsAccepted": "SERVICE_ACCEPT_STOP|SERVICE_ACCEPT_SHUTDOWN", "win32ExitCode": 0,
                   "serviceSpecificExitCode": 0, "checkPoint": 0, "waitHint": 0}
        stopped = dict(running, state="SERVICE_STOPPED", controlsAccepted="", win32ExitCode=exit_code,
                       serviceSpecificExitCode=specific)
        self.assertEqual(self.statuses(), [running, stopped])

    def test_agent_started_replaced_moved_and_left_alone(self):
        self.start(session=1)
        self.out.wait_for(TARGET + f"Session 0 supervisor active. Binary: {EXE_PATH}", 30)
        i, first = self.wait_spawned(1)
        self.assertEqual(cmdline(first), [EXE_PATH, "--agent", "--session", "1"])
        # The agent is the host engine in the machine-wide context.
        self.out.wait_for("Starting Mirovex Windows Host DXGI + WebRTC P2P engine", 30)
        self.assertTrue(os.path.exists(self.box.vault(service=True)))

        # An agent that exits is replaced in the same session.
        self.kill_agent(first)
        j = self.out.wait_for(TARGET + "Console session changed (1 -> 1) or agent exited; cycling worker", 30, i + 1)
        j, second = self.wait_spawned(1, j + 1)
        self.assertNotEqual(second, first)

        # A session switch moves the agent.
        self.set_session(2)
        k = self.out.wait_for(TARGET + "Console session changed (1 -> 2) or agent exited; cycling worker", 30, j + 1)
        k, third = self.wait_spawned(2, k + 1)
        self.assertFalse(self.alive(second))
        self.assertEqual(cmdline(third), [EXE_PATH, "--agent", "--session", "2"])

        # No console session: no start attempt, no log line, the agent stays.
        self.set_session(NO_SESSION)
        mark = len(self.out.lines)
        time.sleep(3 * 1.2 + 0.5)
        self.assertEqual([l for l in self.out.lines[mark:] if TARGET in l], [])
        self.assertTrue(self.alive(third))

        # Controls other than stop and shutdown change nothing.
        self.set_session(2)
        for code in (4, 2, 200):
            self.control(code)
        deadline = time.monotonic() + 10
        while len(self.controls()) < 3:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        self.assertEqual(self.controls(), ["4 0", "2 120", "200 120"])
        self.assertTrue(self.alive(third))

        # A stop ends the agent and reports STOPPED without waiting for the round.
        self.assertLess(self.stop_and_wait(1), 1.1)
        self.assertFalse(self.alive(third))
        self.assert_reports()
        self.assertEqual(self.controls()[-1], "1 0")
        self.assertEqual(sum("Spawned headless" in l for l in self.out.lines), 3)

    def test_shutdown_with_no_agent_stops_at_once(self):
        self.start(session=NO_SESSION)
        self.out.wait_for(TARGET + "Session 0 supervisor active.", 30)
        # The first wait has just begun: a stop seen only at the end of the
        # period would take about 1.2 s.
        self.assertLess(self.stop_and_wait(5), 1.0)
        self.assert_reports()
        self.assertFalse(any("Spawned headless" in l for l in self.out.lines))

    def test_quote_in_executable_path_warns_every_round(self):
        self.start(env={"MIROVEX_STANDIN_EXECUTABLE_PATH": '/opt/a"b/mirovex'})
        warn = TARGET + "Failed to spawn agent in session 1: Unsafe quote character in executable path"
        i = self.out.wait_for(warn, 30)
        self.out.wait_for(warn, 30, i + 1)
        self.assertIn(" WARN ", self.out.lines[i])
        self.assertLess(self.stop_and_wait(), 1.0)
        self.assert_reports()
        self.assertFalse(any("Spawned headless" in l for l in self.out.lines))

    def test_setup_error_reports_stopped_and_the_dispatcher_returns(self):
        # The process ends at the STOPPED report, as Windows may end it: the
        # ERROR line must already be out.
        self.start(env={"MIROVEX_STANDIN_EXECUTABLE_PATH": "", "MIROVEX_STANDIN_SERVICE_EXIT_AT_STOP": "1"})
        i = self.out.wait_for(TARGET + "Session 0 supervisor exited with error: "
                              "The system cannot find the file specified. (0x00000002)", 30)
        self.assertIn("ERROR", self.out.lines[i])
        self.assertEqual(self.proc.wait(30), 0)
        self.assert_reports(exit_code=2)


class FolderAccessList(unittest.TestCase):
    def test_warning_when_the_machine_folder_cannot_be_restricted(self):
        warning = "Could not restrict the state folder"
        cases = [
            ({"USERNAME": "SYSTEM", "MIROVEX_STANDIN_FOLDER_ACL": "fail"}, True),
            ({"USERNAME": "SYSTEM"}, False),
            ({"MIROVEX_STANDIN_FOLDER_ACL": "fail"}, False),  # user context keeps Windows' list
        ]
        for env, warned in cases:
            with Sandbox() as box:
                code, out, err = box.run("--status", env=env)
                self.assertEqual((code, err), (0, ""), env)
                lines = [l for l in out.splitlines() if warning in l]
                self.assertEqual(len(lines), 1 if warned else 0, (env, out))
                if warned:
                    self.assertIn(" WARN mirovex_host_win: ", lines[0])
                    folder = box.path("programdata", "BrenlowStudio", "MirovexHost")
                    self.assertIn(folder, lines[0])
                    # The record is still usable.
                    self.assertEqual(box.run("--status", env=env)[0], 0)
                    self.assertTrue(os.path.exists(box.vault(service=True)))


if __name__ == "__main__":
    unittest.main()
