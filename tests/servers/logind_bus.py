"""A system bus of one test computer's own: a private dbus-daemon with
python3-dbusmock's login manager on it, so that a service pointed at it
(DBUS_SYSTEM_BUS_ADDRESS, for that service alone) takes its sleep delay lock
there and hears the sleep announcements the test makes.

The bus listens on a socket path, which every network namespace of the host
reaches, so the computer's service in its namespace and the test outside it
talk to the same bus.

    with LogindBus(scratch, "c1") as bus:
        env = {"DBUS_SYSTEM_BUS_ADDRESS": bus.address}
        ...
        bus.until_locked(1)         # the service holds its delay lock
        bus.announce(True)          # PrepareForSleep(true)
        bus.until_locked(0)         # it let the computer go
        bus.announce(False)         # woken

Everything started is stopped on exit, with time limits.
"""
import os
import select
import subprocess
import time

import dbus

from mesh_computers import until

LOGIN = "org.freedesktop.login1"
LOGIN_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
MOCK = "org.freedesktop.DBus.Mock"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class LogindBus:
    def __init__(self, scratch, name):
        self.dir = os.path.join(scratch, f"bus-{name}")
        os.makedirs(self.dir, exist_ok=True)
        self.socket = os.path.join(self.dir, "bus")
        self.address = None
        self._procs = []
        self._logs = []
        self._conn = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _spawn(self, argv, log_name, **kwargs):
        log = open(os.path.join(self.dir, log_name), "ab")
        self._logs.append(log)
        proc = subprocess.Popen(argv, stdout=kwargs.pop("stdout", log), stderr=log, **kwargs)
        self._procs.append(proc)
        return proc

    def _start(self):
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(socket=self.socket))
        daemon = self._spawn(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                             "bus.log", stdout=subprocess.PIPE)
        line = b""
        deadline = time.monotonic() + 20
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or daemon.poll() is not None:
                raise AssertionError("dbus-daemon gave no address")
            ready, _, _ = select.select([daemon.stdout], [], [], left)
            if ready:
                chunk = os.read(daemon.stdout.fileno(), 512)
                if not chunk:
                    raise AssertionError("dbus-daemon gave no address")
                line += chunk
        self.address = line.decode().strip()
        # Debian's interpreter: it carries the module.
        self._spawn(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"], "logind.log",
                    env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.address})
        self._conn = dbus.bus.BusConnection(self.address)
        until(lambda: self._conn.name_has_owner(LOGIN), timeout=20, every=0.05, what="the login manager on the bus")

    def __exit__(self, *exc):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        for proc in reversed(self._procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        self._procs.clear()
        for log in self._logs:
            log.close()
        self._logs.clear()

    def _manager(self):
        return self._conn.get_object(LOGIN, LOGIN_PATH)

    def inhibitors(self):
        """The delay and block locks the login manager holds: (what, who, why, mode)."""
        listed = self._manager().ListInhibitors(dbus_interface=MANAGER)
        return [tuple(str(x) for x in i[:4]) for i in listed]

    def sleep_locks(self):
        return [i for i in self.inhibitors() if i[0] == "sleep" and i[3] == "delay"]

    def until_locked(self, n, timeout=30):
        """Waits until exactly N sleep delay locks are held."""
        until(lambda: len(self.sleep_locks()) == n, timeout=timeout, every=0.05, what=f"{n} sleep delay lock(s)")

    def watched(self, timeout=30):
        """Waits until some connection listens for the sleep announcements."""
        bus = self._conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")

        def listening():
            rules = bus.GetAllMatchRules(dbus_interface="org.freedesktop.DBus.Debug.Stats")
            return any("member='PrepareForSleep'" in r for rs in rules.values() for r in rs)
        until(listening, timeout=timeout, every=0.05, what="a listener of PrepareForSleep")

    def announce(self, sleeping):
        """The login manager says the computer is about to sleep (True) or has woken (False)."""
        self._manager().EmitSignal(MANAGER, "PrepareForSleep", "b", [dbus.Boolean(sleeping)],
                                   dbus_interface=MOCK)
