"""The service as its users meet it: `orvelctl serve` started in a process of
its own on a profile, found only through the profile's `service.json`, and
spoken to with Python's own HTTP and WebSocket clients.

    with Service(program, profile) as svc:
        status, headers, body = svc.request("GET", "/api/health")
"""
import http.client
import json
import os
import signal
import stat
import subprocess
import threading
import time

SERVING = "orvel: serving on 127.0.0.1:"


class Service:
    def __init__(self, program, profile, env=None):
        self.program = program
        self.profile = profile
        # Services started side by side each take the next free port; the
        # start-up line says which.
        self.env = dict(os.environ, **(env or {}))
        self.proc = None
        self.lines = []
        self._seen = threading.Condition()
        self.port = None
        self.registration = None

    # Starting and stopping.
    def start(self, timeout=60):
        self.proc = subprocess.Popen([self.program, "--profile", self.profile, "serve"], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read_errors, daemon=True).start()
        line = self.wait_line(SERVING, timeout)
        if line is None:
            self.kill()
            raise AssertionError(f"no start-up line; stderr: {self.lines}")
        self.port = int(line[len(SERVING):].split(",", 1)[0])
        self.registration = self.read_registration()
        return self

    def _read_errors(self):
        for line in self.proc.stderr:
            with self._seen:
                self.lines.append(line.rstrip("\n"))
                self._seen.notify_all()

    def wait_line(self, prefix, timeout=30):
        """The first line of standard error that starts with PREFIX, waiting up to TIMEOUT."""
        deadline = time.monotonic() + timeout
        with self._seen:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._more_coming()):
                    return None
                self._seen.wait(min(left, 0.1))

    def _more_coming(self):
        return self.proc.stderr and not self.proc.stderr.closed

    def wait(self, timeout=30):
        return self.proc.wait(timeout)

    def signal(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(30)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()

    # The registration file.
    def registration_path(self):
        return os.path.join(self.profile, "service.json")

    def read_registration(self):
        path = self.registration_path()
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_mode & 0o077:
            raise AssertionError(f"service.json mode {oct(st.st_mode)}")
        with open(path, "rb") as f:
            return json.loads(f.read())

    @property
    def secret(self):
        return self.registration["secret"]

    def local_headers(self):
        """What the local application presents (clients add their own Host)."""
        return {"Authorization": "Bearer " + self.secret}

    # Requests.
    def request(self, method, path, headers=None, body=None, local=False, timeout=30):
        """One request on a fresh connection; (status, headers as a lower-cased dict, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            sent = {"Host": f"127.0.0.1:{self.port}"}
            if local:
                sent.update(self.local_headers())
            sent.update(headers or {})
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                sent.setdefault("Content-Type", "application/json")
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for name, value in sent.items():
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            try:
                conn.endheaders(body)
            except (BrokenPipeError, ConnectionResetError):
                # The service may answer a body it refuses before reading
                # it, and close; its answer is still there to read.
                pass
            answer = conn.getresponse()
            data = answer.read()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, data
        finally:
            conn.close()

    def ws_url(self, path="/api/connect"):
        return f"ws://127.0.0.1:{self.port}{path}"
