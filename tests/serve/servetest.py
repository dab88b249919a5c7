"""Processes and HTTP for the tolvane serve tests: every process is started
here and stopped by its pid; every server binds a free port (port 0)."""
import http.client
import json
import os
import re
import signal
import subprocess
import time

TOOL = os.environ.get("TOLVANE_TOOL", "tolvane")
DEADLINE = 60.0  # only catches a hang; conditions are reached by counting


class Proc:
    def __init__(self, args, **kw):
        self.p = subprocess.Popen(args, **kw)

    def stop(self):
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait()
        for f in (self.p.stdout, self.p.stderr):
            if f:
                f.close()


class Server(Proc):
    def __init__(self, *args, listen="127.0.0.1:0"):
        super().__init__([TOOL, "serve", "--listen", listen, *args],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        m = re.search(r"http://(\[[^\]]+\]|[^:/]+):(\d+)/", line)
        assert m, f"serve printed no address: {line!r} {self.p.stderr.read() if self.p.poll() is not None else ''}"
        self.port = int(m.group(2))

    def stop(self):
        super().stop()
        # It ends cleanly on SIGTERM; a sanitizer's report would change that.
        assert self.p.returncode == 0, f"serve exited with {self.p.returncode}"

    def request(self, method, path, body=None, headers=None, timeout=30):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def get_json(self, path):
        status, body = self.request("GET", path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def alive(self):
        return self.p.poll() is None


def remove_stream(path):
    """Deletes a stream file and its shared-memory objects; 1 when the file was removed."""
    r = subprocess.run([os.environ["TOLVANE_RMSTREAM"], str(path)], capture_output=True)
    return 1 if r.returncode == 0 else 0


def tool(*args, **kw):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, check=True, **kw)


def info(stream):
    return json.loads(tool("info", "--json", stream).stdout)


def wait_for(what, check, deadline=DEADLINE):
    """Polls check() until it returns a true value; fails after deadline with what."""
    end = time.monotonic() + deadline
    last = None
    while time.monotonic() < end:
        last = check()
        if last:
            return last
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def parse_metrics(text):
    """{(name, frozenset(labels)): value} from the text format."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'([a-z_]+)(?:\{(.*)\})? (\S+)$', line)
        assert m, line
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out
