"""tolvane serve over HTTP: metrics against `tolvane info`, one reader per
viewed stream, the safety rules, hostile clients and recording control."""
import json
import math
import os
import re
import signal
import socket
import subprocess
import threading

import pytest

from servetest import Proc, Server, info, parse_metrics, remove_stream, tool, wait_for, TOOL


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "streams"
    d.mkdir()
    yield d
    for f in [*d.glob("*.#"), *tmp_path.glob("*.#")]:
        remove_stream(str(f)[:-2])


@pytest.fixture
def server(folder):
    (folder.parent / "rec").mkdir()
    s = Server("--dir", str(folder), "--record-dir", str(folder.parent / "rec"))
    yield s
    s.stop()


def generate(folder, name, count):
    tool("generate", str(folder / name), "-n", str(count), "-r", "0", "-q")


def listed(server, name):
    return any(s["name"] == name for s in server.get_json("/api/streams"))


class Scope:
    """An open live view (Server-Sent Events) read by a thread."""

    def __init__(self, server, name, ch="0"):
        self.sock = socket.create_connection(("127.0.0.1", server.port))
        self.sock.sendall(f"GET /api/streams/{name}/scope?ch={ch} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.frames = 0
        self.last = None
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        buf = b""
        try:
            while chunk := self.sock.recv(65536):
                buf += chunk
                while b"\n\n" in buf:
                    ev, buf = buf.split(b"\n\n", 1)
                    if b"data: " in ev:
                        self.last = json.loads(ev[ev.index(b"data: ") + 6:].split(b"\r\n")[0])
                        self.frames += 1
        except OSError:
            pass

    def close(self):
        self.sock.close()


def test_metrics_pass_promtool_and_agree_with_info(server, folder):
    name = "m_" + str(os.getpid())
    generate(folder, name, 10)
    # A reader that stops reading: its pipe fills and its backlog stays put.
    stuck = Proc([TOOL, "cat", "-f", "--raw", str(folder / name)], stdout=subprocess.PIPE)
    try:
        wait_for("the reader's slot", lambda: info(str(folder / name))["claimed_slots"] == 1)
        generate(folder, name, 3000)
        wait_for("the reader to block on its pipe",
                 lambda: stable_pending(folder / name))

        def agree():
            st, body = server.request("GET", "/metrics")
            assert st == 200
            m = parse_metrics(body.decode())
            i = info(str(folder / name))
            lab = lambda **kw: frozenset({("stream", name), *((k, str(v)) for k, v in kw.items())})
            want = {("tolvane_stream_head_position", lab()): i["head"]["position"],
                    ("tolvane_stream_nodes", lab()): i["items"],
                    ("tolvane_stream_item_size_bytes", lab()): i["item_size"],
                    ("tolvane_stream_claimed_slots", lab()): i["claimed_slots"],
                    ("tolvane_stream_records_written_total", lab()): 3010}
            for s in i["slots"]:
                want[("tolvane_slot_claimed", lab(slot=s["slot"]))] = int(s["claimed"])
                if s["claimed"]:
                    want[("tolvane_slot_backlog_records", lab(slot=s["slot"]))] = s["pending"]
                    want[("tolvane_slot_tail_position", lab(slot=s["slot"]))] = s["tail_position"]
            return all(m.get(k) == v for k, v in want.items()) and (body, i, m)

        body, i, m = wait_for("/metrics to match tolvane info", agree)
        assert i["claimed_slots"] == 1 and any(s["claimed"] and s["pending"] > 0 for s in i["slots"])
        check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        assert check.returncode == 0, check.stderr.decode() + check.stdout.decode()
    finally:
        stuck.stop()


def test_metrics_show_the_writers_state_and_opens(server, folder):
    name = "w_" + str(os.getpid())
    stream = str(folder / name)
    states = ("writing", "closed", "gone", "unknown")

    def writer_metrics(state, opens, pid=None):
        def check():
            st, body = server.request("GET", "/metrics")
            m = parse_metrics(body.decode())
            lab = lambda **kw: frozenset({("stream", name), *kw.items()})
            want = {("tolvane_stream_writer_state", lab(state=s)): float(s == state) for s in states}
            want[("tolvane_stream_writers_opened_total", lab())] = opens
            if pid is not None:
                want[("tolvane_stream_writer_pid", lab())] = pid
            return all(m.get(k) == v for k, v in want.items()) and body
        return wait_for(f"/metrics to show the writer {state} after {opens} opens", check)

    generate(folder, name, 5)
    writer_metrics("closed", 1)
    # A writer killed mid-run: the state turns to gone, its pid stays named.
    w = Proc([TOOL, "generate", stream, "-n", "100000000", "-r", "1000", "-q"])
    try:
        wait_for("the second writer", lambda: info(stream)["writer"] == {"state": "writing", "pid": w.p.pid, "opens": 2})
        os.kill(w.p.pid, signal.SIGKILL)
        w.p.wait()
        body = writer_metrics("gone", 2, w.p.pid)
    finally:
        w.stop()
    check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
    assert check.returncode == 0, check.stderr.decode() + check.stdout.decode()


def test_slot_table_names_each_owner_and_a_dead_one(server, folder):
    name = "o_" + str(os.getpid())
    generate(folder, name, 10)
    reader = Proc([TOOL, "cat", "-f", "--raw", str(folder / name)], stdout=subprocess.DEVNULL)
    try:
        wait_for("the reader's slot", lambda: info(str(folder / name))["claimed_slots"] == 1)

        def slots():  # the server finds new streams at its next scan of the folder
            status, body = server.request("GET", f"/api/streams/{name}")
            return json.loads(body)["slots"] if status == 200 else []

        # Its pid and command name, as the kernel tells it.
        wait_for("its owner", lambda: [s["owner"] for s in slots()] == [f"pid {reader.p.pid} (tolvane)"])
        os.kill(reader.p.pid, signal.SIGKILL)
        reader.p.wait()
        wait_for("the slot shown dead",
                 lambda: [(s["owner"], s["dead"]) for s in slots()] == [(f"pid {reader.p.pid} dead", True)])
    finally:
        reader.stop()


def stable_pending(stream):
    a = info(str(stream))
    b = info(str(stream))
    return a["slots"] == b["slots"] and a["head"] == b["head"]


def test_one_reader_per_stream_released_with_the_last_viewer(server, folder):
    name = "v_" + str(os.getpid())
    generate(folder, name, 10)
    wait_for("the stream to be listed", lambda: listed(server, name))
    writer = Proc([TOOL, "generate", str(folder / name), "-r", "2000", "-q"])
    views = []
    try:
        views = [Scope(server, name, ch="0,1") for _ in range(6)]
        # The shared reader claims its slot on its own thread, after the first frames.
        wait_for("every view to show blocks from the reader",
                 lambda: all(v.last and v.last["data"] and v.last["slot"] >= 0 for v in views))
        assert len({v.last["slot"] for v in views}) == 1
        assert info(str(folder / name))["claimed_slots"] == 1
        assert server.get_json(f"/api/streams/{name}")["viewers"] == 6
        for v in views[:5]:
            v.close()
        wait_for("five viewers to leave", lambda: server.get_json(f"/api/streams/{name}")["viewers"] == 1)
        assert info(str(folder / name))["claimed_slots"] == 1
        views[5].close()
        wait_for("the slot to be released", lambda: info(str(folder / name))["claimed_slots"] == 0)
    finally:
        for v in views:
            v.close()
        writer.stop()


def test_a_view_follows_its_stream_through_removal_and_a_full_table(server, folder):
    name = "a_" + str(os.getpid())
    stream = folder / name
    generate(folder, name, 10)
    wait_for("the stream", lambda: listed(server, name))
    writer = Proc([TOOL, "generate", str(stream), "-r", "2000", "-q"])
    v = Scope(server, name)
    readers = []
    try:
        wait_for("the view's reader", lambda: v.last and v.last["slot"] >= 0 and v.last["data"])
        gen = v.last["gen"]
        # The file is removed and made again while the view stays open.
        writer.stop()
        assert remove_stream(stream) == 1
        wait_for("the view to say its file went", lambda: v.last["slot"] == -1 and "waiting" in v.last.get("error", ""))
        generate(folder, name, 10)
        writer = Proc([TOOL, "generate", str(stream), "-r", "2000", "-q"])
        wait_for("the view on the new file",
                 lambda: v.last["gen"] > gen and v.last["slot"] >= 0 and v.last["cols"] and not v.last.get("error"))
        assert info(str(stream))["claimed_slots"] == 1
        wait_for("the details to name the claimed slot",
                 lambda: server.get_json(f"/api/streams/{name}")["own_reader"]["slot"] == v.last["slot"])
        # Every slot taken while nobody views: the view says why and takes the
        # first slot freed.
        v.close()
        wait_for("the server's slot released", lambda: info(str(stream))["claimed_slots"] == 0)
        readers = [Proc([TOOL, "cat", "-f", "--raw", str(stream)], stdout=subprocess.DEVNULL) for _ in range(8)]
        wait_for("eight readers", lambda: info(str(stream))["claimed_slots"] == 8)
        v = Scope(server, name)
        wait_for("the view to say all slots are claimed", lambda: v.last and "all eight" in v.last.get("error", ""))
        readers[3].stop()
        wait_for("the view to read through the freed slot",
                 lambda: v.last["slot"] >= 0 and not v.last.get("error") and v.last["cols"])
        assert info(str(stream))["claimed_slots"] == 8
    finally:
        v.close()
        for r in readers:
            r.stop()
        writer.stop()


def test_a_named_stream_not_there_yet_is_waiting(folder):
    stream = folder / "later"
    s = Server(str(stream))
    warning = s.p.stderr.readline()  # printed before the address
    assert "no stream" in warning and "waiting" in warning, warning
    v = None
    try:
        assert [(x["name"], x["state"]) for x in s.get_json("/api/streams")] == [("later", "waiting")]
        v = Scope(s, "later")
        wait_for("the view to say it waits", lambda: v.last and "waiting" in v.last.get("error", ""))
        generate(folder, "later", 10)
        wait_for("the stream listed as present", lambda: s.get_json("/api/streams")[0]["state"] == "present")
        wait_for("the view reading it", lambda: v.last["slot"] >= 0 and not v.last.get("error"))
    finally:
        if v:
            v.close()
        s.stop()


def test_streams_follow_the_files(server, folder):
    name = "f_" + str(os.getpid())
    assert not listed(server, name)
    generate(folder, name, 5)
    wait_for("the new stream to be listed", lambda: listed(server, name))
    assert remove_stream(folder / name) == 1
    wait_for("the removed stream to leave the list", lambda: not listed(server, name))


# Names that must never reach a file outside the served folder.
TRAVERSALS = ["..", "../outside", "..%2Foutside", "%2E%2E%2Foutside", "%2e%2e", "%2Fetc%2Fpasswd",
              "outside%00", "..%5Coutside", ".hidden", "%252e%252e%252foutside", "a%2F..%2F..%2Foutside"]


@pytest.mark.parametrize("name", TRAVERSALS)
def test_stream_names_stay_inside_the_folder(server, folder, name):
    outside = folder.parent / "outside"
    generate(folder.parent, "outside", 5)
    generate(folder, "inside", 5)
    wait_for("the inside stream", lambda: listed(server, "inside"))
    before = sorted(p.name for p in folder.parent.rglob("*"))
    for path in (f"/api/streams/{name}", f"/api/streams/{name}/scope?ch=0"):
        status, body = server.request("GET", path)
        assert status in (400, 404), (path, status, body)
        assert json.loads(body)["error"]
    status, _ = server.request("POST", "/api/record/start", json.dumps({"stream": name.replace("%2F", "/"),
                               "file": "x.h5"}), {"Content-Type": "application/json"})
    assert status in (400, 404)
    assert sorted(p.name for p in folder.parent.rglob("*")) == before
    assert info(str(outside))["claimed_slots"] == 0
    assert server.alive()


@pytest.mark.parametrize("path", ["/etc/passwd", "/../../etc/passwd", "/index.html", "/app.js/../../x",
                                  "/%2e%2e/%2e%2e/etc/passwd", "/uPlot.min.js%00.txt", "/api"])
def test_only_embedded_assets_are_served(server, path):
    status, _ = server.request("GET", path)
    assert status in (400, 404), (path, status)


def test_page_assets_are_embedded(server):
    status, page = server.request("GET", "/")
    assert status == 200 and b"<script src=\"/uPlot.min.js\">" in page
    status, lib = server.request("GET", "/uPlot.min.js")
    assert status == 200 and b"MIT License" in lib[:300]
    for icon in ("/favicon.ico", "/favicon.svg"):  # browsers ask for one on every load
        status, svg = server.request("GET", icon)
        assert status == 200 and svg.startswith(b"<svg"), (icon, status)


def raw_exchange(port, data):
    """Sends bytes as they are; the first response (head and body), or b"reset"."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    out = b""
    try:
        s.sendall(data)
        while b"\r\n\r\n" not in out:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
        head, body = out.split(b"\r\n\r\n", 1)
        m = re.search(rb"Content-Length: (\d+)", head, re.I)
        while m and len(body) < int(m.group(1)) and (chunk := s.recv(65536)):
            body += chunk
        return head + b"\r\n\r\n" + body
    except (ConnectionResetError, BrokenPipeError):
        return out or b"reset"
    finally:
        s.close()


@pytest.mark.parametrize("request_bytes,statuses", ids=["garbage", "long-uri", "long-header", "many-headers",
                         "huge-body", "cut-body", "foreign-host", "bad-utf8"], argvalues=[
    (b"GARBAGE\r\n\r\n", (b"400",)),
    (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", (b"414", b"400")),
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"b" * 100000 + b"\r\n\r\n", (b"400", b"431", b"reset")),
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X: y\r\n" * 500 + b"\r\n", (b"400", b"431", b"reset")),
    (b"POST /api/annotate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n"
     + b"{" * 200000, (b"413", b"reset")),
    (b"POST /api/annotate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"text\":", (b"408",)),
    (b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", (b"403",)),
    (b"GET /api/streams/\xff\xfe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", (b"404", b"400")),
])
def test_malformed_requests_get_one_clear_error(server, request_bytes, statuses):
    reply = raw_exchange(server.port, request_bytes)
    assert any(reply == s or reply.startswith(b"HTTP/1.1 " + s) for s in statuses), reply[:200]
    assert server.alive()
    assert server.request("GET", "/api/streams")[0] == 200


# Heads sent without the body they announce: the answer must come before any
# body byte, so a body is never read (nor buffered) for a request refused.
@pytest.mark.parametrize("head,status", ids=["chunked", "huge-length", "get-with-body", "two-lengths", "put"], argvalues=[
    (b"POST /api/record/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n", b"411"),
    (b"POST /api/annotate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
     b"Content-Length: 104857600\r\n\r\n", b"413"),
    (b"GET /api/streams HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n", b"400"),
    (b"POST /api/annotate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", b"400"),
    (b"PUT /api/annotate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n", b"405"),
])
def test_bodies_refused_before_they_are_read(server, head, status):
    reply = raw_exchange(server.port, head)
    assert reply.startswith(b"HTTP/1.1 " + status) and b'"error"' in reply, reply[:300]


def test_header_reading_stops_at_the_limits(server):
    start = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    # The head never ends: the refusal comes from counting, not from the end of the head or a timeout.
    for unfinished, status in [(start + b"X: y\r\n" * 64, b"431"), (start + b"X: " + b"y" * 20000, b"431"),
                               (b"GET /" + b"a" * 9000, b"414")]:
        reply = raw_exchange(server.port, unfinished)
        assert reply.startswith(b"HTTP/1.1 " + status), (status, reply[:200])
    # 63 fields and the Host: the limit itself is taken.
    assert raw_exchange(server.port, start + b"X: y\r\n" * 63 + b"\r\n").startswith(b"HTTP/1.1 200")


def test_slow_clients_hold_nobody_up(server):
    # More half-sent requests than the front keeps: the longest waiting make room
    # (503), every other is answered 408 at its whole-request deadline, and a
    # normal client is answered all along.
    slow = []
    for i in range(300):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        s.sendall(b"GET /api/streams HTTP/1.1\r\nHost: 127.")
        slow.append(s)
        if i % 50 == 49:
            assert server.request("GET", "/api/streams")[0] == 200
    answers = []
    for s in slow:
        data = b""
        try:
            while chunk := s.recv(4096):
                data += chunk
        except ConnectionResetError:
            pass
        s.close()
        answers.append(data.split(b"\r\n", 1)[0])
    assert set(answers) == {b"HTTP/1.1 503 Service Unavailable", b"HTTP/1.1 408 Request Timeout"}, set(answers)
    assert answers[:44] == [b"HTTP/1.1 503 Service Unavailable"] * 44
    assert server.request("GET", "/api/streams")[0] == 200


def test_thousands_of_dropped_connections_leave_no_slot_claimed(server, folder):
    name = "d_" + str(os.getpid())
    generate(folder, name, 10)
    wait_for("the stream", lambda: listed(server, name))
    writer = Proc([TOOL, "generate", str(folder / name), "-r", "5000", "-q"])
    try:
        def storm(k):
            for j in range(400):
                s = socket.socket()
                try:
                    s.connect(("127.0.0.1", server.port))
                    if j % 3 == 1:
                        s.sendall(f"GET /api/streams/{name}/scope?ch=0,1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                    elif j % 3 == 2:
                        s.sendall(b"GET /api/str")
                except OSError:
                    pass
                finally:
                    s.close()
        threads = [threading.Thread(target=storm, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert server.alive()
        wait_for("every dropped viewer to be noticed",
                 lambda: server.get_json(f"/api/streams/{name}")["viewers"] == 0)
        wait_for("the server's slot to be released", lambda: info(str(folder / name))["claimed_slots"] == 0)
        v = Scope(server, name)
        wait_for("a live view after the storm", lambda: v.frames >= 2)
        v.close()
    finally:
        writer.stop()


JSON = {"Content-Type": "application/json"}


def test_control_refused_off_loopback_without_token(folder):
    generate(folder, "c", 5)
    s = Server("--dir", str(folder), listen="0.0.0.0:0")
    try:
        for method, path in [("POST", "/api/record/start"), ("POST", "/api/record/stop"),
                             ("POST", "/api/annotate"), ("GET", "/api/record/status")]:
            status, body = s.request(method, path, json.dumps({"stream": "c", "file": "c.h5", "text": "t"}), JSON)
            assert status == 403 and b"token" in body, (path, status, body)
        assert s.request("GET", "/api/streams")[0] == 200
    finally:
        s.stop()


def test_control_needs_the_token_when_one_is_set(folder, tmp_path):
    generate(folder, "c", 5)
    token_file = tmp_path / "token"
    token_file.write_text("s3cret-token-value\n")
    s = Server("--token-file", str(token_file), "--dir", str(folder), listen="0.0.0.0:0")
    try:
        cases = [({}, 403), ({"Authorization": "Bearer wrong"}, 403),
                 ({"Authorization": "Bearer s3cret-token-valu"}, 403),
                 ({"Authorization": "s3cret-token-value"}, 403),
                 ({"Authorization": "Bearer s3cret-token-value"}, None),
                 ({"Authorization": "bearer s3cret-token-value"}, None),
                 ({"Authorization": "BEARER  s3cret-token-value"}, None)]
        for headers, want in cases:
            status, body = s.request("GET", "/api/record/status", None, headers)
            if want:
                assert status == want, (headers, status, body)
            else:
                assert status == 200, body
        # A wrong token is answered before the body is read: only the head is sent.
        reply = raw_exchange(s.port, b"POST /api/record/start HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\n"
                             b"Content-Type: application/json\r\nContent-Length: 16000\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 403"), reply[:200]
        auth = {"Authorization": "Bearer s3cret-token-value"}
        status, _ = s.request("POST", "/api/annotate", "text=hi", {**auth, "Content-Type": "text/plain"})
        assert status == 415
        for body, want in [({"stream": "c", "file": "../x.h5"}, 400), ({"stream": "c", "file": "/tmp/x.h5"}, 400),
                           ({"stream": "nope", "file": "x.h5"}, 404), ({"stream": "c", "file": ".h5"}, 400), ({"stream": "c", "file": "x.txt"}, 400),
                           ({"stream": "c", "file": "x.h5", "rotate_seconds": "soon"}, 400),
                           ({"stream": "c", "file": "x.h5", "rotate_seconds": 0.001}, 400),
                           ({"stream": "c", "file": "x.h5", "rotate_seconds": -5}, 400),
                           ({"stream": "c", "file": "x.h5", "rotate_bytes": 10}, 400),
                           ({"stream": "c", "file": "x.h5", "rotate_bytes": -1}, 400)]:
            status, reply = s.request("POST", "/api/record/start", json.dumps(body), {**auth, **JSON})
            assert status == want, (body, status, reply)
    finally:
        s.stop()


def test_short_loopback_address_keeps_the_host_check(folder):
    s = Server("--dir", str(folder), listen="127.1:0")
    try:
        for host, want in [("evil.example", 403), (f"127.1:{s.port}", 200), (f"localhost:{s.port}", 200)]:
            status, body = s.request("GET", "/api/streams", headers={"Host": host})
            assert status == want, (host, status, body)
        # Recording control is on, as for any loopback server without a token.
        assert s.request("POST", "/api/record/stop")[0] == 200
    finally:
        s.stop()


def test_help_steers_the_token_off_the_command_line():
    out = tool("serve", "--help").stdout
    assert "--token-file" in out.split("--token ", 1)[1].split("\n  -")[0].replace("\n", " ")


def test_refuses_a_bad_listen_address(folder):
    for listen in ["127.0.0.1", "127.0.0.1:99999", "nonsense:80x"]:
        r = subprocess.run([TOOL, "serve", "--listen", listen, "--dir", str(folder)], capture_output=True, text=True,
                           timeout=30)
        assert r.returncode != 0 and r.stderr.count("\n") == 1 and r.stderr.startswith("tolvane:"), (listen, r.stderr)


def test_recording_holds_the_marker(server, folder, tmp_path):
    status = server.get_json("/api/record/status")
    if not status["available"]:
        st, body = server.request("POST", "/api/record/start", json.dumps({"stream": "x", "file": "x.h5"}), JSON)
        assert st in (404, 503), body
        pytest.skip("this build has no recorder component")
    h5py = pytest.importorskip("h5py")
    name = "r_" + str(os.getpid())
    generate(folder, name, 5)
    wait_for("the stream", lambda: listed(server, name))
    writer = Proc([TOOL, "generate", str(folder / name), "-r", "2000", "-q"])
    try:
        st, body = server.request("POST", "/api/record/start", json.dumps({"stream": name, "file": f"{name}.h5"}), JSON)
        assert st == 200, body
        st, body = server.request("POST", "/api/record/start", json.dumps({"stream": name, "file": "b.h5"}), JSON)
        assert st == 409, body  # one recording at a time
        wait_for("records stored", lambda: server.get_json("/api/record/status")["records"] >= 500)
        st, body = server.request("POST", "/api/annotate", json.dumps({"text": "valve opened"}), JSON)
        assert st == 200, body
        marker = json.loads(body)["record"]
        wait_for("records past the marker",
                 lambda: server.get_json("/api/record/status")["records"] >= 1500)
        st, body = server.request("POST", "/api/record/stop")  # no body at all, as curl -X POST sends
        assert st == 200 and not json.loads(body)["recording"], body
        st, _ = server.request("POST", "/api/annotate", json.dumps({"text": "late"}), JSON)
        assert st == 409
    finally:
        writer.stop()
    path = folder.parent / "rec" / f"{name}.h5"
    with h5py.File(path, "r") as f:
        texts = [t.decode() if isinstance(t, bytes) else t for t in f["annotations/text"][:]]
        assert texts == ["valve opened"]
        assert int(f["annotations/seq"][0]) == marker
        assert marker in set(int(s) for s in f["records/seq"][:])


def test_relay_status_lines_join_the_metrics(folder, tmp_path):
    status = tmp_path / "relay-a.jsonl"
    status.write_text('{"relay":"out","relayed":1,"lost":0}\n'
                      '{"relay":"out","stream":"s","connected":true,"records_per_s":2000,"mb_per_s":1.5,"relayed":120,'
                      '"messages":4,"lost":3,"spooled_records":0,"spooled_bytes":0,"lag_records":7,"final":false,'
                      '"status_age_seconds":5,"lag-records":9,"x_y":1,"x-y":2}\n'
                      '{"relayed": 1')  # a line still being written does not count
    generate(folder, "bad\udcffname", 5)  # a file name that is not UTF-8 must not spoil the metrics
    s = Server("--dir", str(folder), "--relay-status", str(status), "--relay-status", str(tmp_path / "none.jsonl"))
    try:
        st, body = s.request("GET", "/metrics")
        assert st == 200
        m = parse_metrics(body.decode())
        relay = frozenset({("relay", "relay-a.jsonl")})
        assert m[("tolvane_relay_records_relayed_total", relay)] == 120
        assert m[("tolvane_relay_records_lost_total", relay)] == 3
        assert m[("tolvane_relay_connected", relay)] == 1
        assert m[("tolvane_relay_lag_records", relay)] == 7
        assert m[("tolvane_relay_rate_bytes_per_second", relay)] == 1.5e6
        assert m[("tolvane_relay_status_age_seconds", relay)] < 1e6
        assert not any(k[0].startswith("tolvane_relay_x") for k in m)
        assert "# TYPE tolvane_relay_records_relayed_total counter" in body.decode()
        wait_for("the odd name listed", lambda: [x["name"] for x in s.get_json("/api/streams")] == ["bad%FFname"])
        st, body = s.request("GET", "/metrics")
        assert 'stream="bad%FFname"' in body.decode()
        assert s.get_json("/api/streams/bad%25FFname")["name"] == "bad%FFname"
        check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        assert check.returncode == 0, check.stderr.decode() + check.stdout.decode()
    finally:
        s.stop()


def test_every_monitor_shows_a_lapped_readers_own_account(server, folder):
    name = "lap_" + str(os.getpid())
    generate(folder, name, 10)
    # A reader that stops reading (its pipe is full) is lapped, then drained:
    # its next reads settle what it lost, and it publishes that account.
    errors = folder.parent / "cat.err"
    with open(errors, "wb") as err:
        reader = Proc([TOOL, "cat", "-f", "--raw", str(folder / name)], stdout=subprocess.PIPE, stderr=err)
    try:
        wait_for("the reader's slot", lambda: info(str(folder / name))["claimed_slots"] == 1)
        generate(folder, name, 3000)
        wait_for("the reader to block on its pipe", lambda: stable_pending(folder / name))
        generate(folder, name, 10000)
        threading.Thread(target=lambda: reader.p.stdout.read(), daemon=True).start()

        def own():
            s = [s for s in info(str(folder / name))["slots"] if s["claimed"]]
            return len(s) == 1 and s[0]["pending"] == 0 and s[0]["lost"] and s[0]

        slot = wait_for("the reader to settle its losses", own)
        n, lost = slot["slot"], slot["lost"]

        def agree():
            st, body = server.request("GET", "/metrics")
            m = parse_metrics(body.decode())
            lab = frozenset({("stream", name), ("slot", str(n))})
            status, detail = server.request("GET", f"/api/streams/{name}")
            rows = [s for s in json.loads(detail)["slots"] if s["slot"] == n] if status == 200 else []
            return (m.get(("tolvane_slot_records_lost_total", lab)) == lost and
                    ("tolvane_slot_records_lost_estimate", lab) not in m and
                    rows and rows[0]["lost"] == lost and not rows[0]["lost_estimated"])

        wait_for("/metrics and the slot table to show the reader's own figure", agree)
        assert lost > 0
    finally:
        reader.stop()
    # The reader's own report of what it lost.
    said = errors.read_text()
    assert f"{lost:,} records" in said or f"{lost} records" in said, said


def test_a_lapped_view_resumes_at_the_oldest_record_still_there(server, folder):
    name = "resume_" + str(os.getpid())
    stream = folder / name
    generate(folder, name, 10)
    wait_for("the stream", lambda: listed(server, name))
    v = Scope(server, name)
    try:
        wait_for("the view's reader", lambda: v.last and v.last["slot"] >= 0)
        slot = v.last["slot"]

        def own():
            s = info(str(stream))["slots"][slot]
            return s if s["claimed"] and s["pending"] == 0 else None

        generate(folder, name, 100)
        wait_for("the reader to take all 100 records", lambda: (own() or {}).get("received") == 100)
        # Stopped, the server cannot read while the writer goes round the
        # ring of 4,096 nodes more than twice.
        os.kill(server.p.pid, signal.SIGSTOP)
        try:
            generate(folder, name, 10000)
        finally:
            os.kill(server.p.pid, signal.SIGCONT)
        got = wait_for("the reader to catch up", lambda: (s := own()) and s["received"] > 100 and s)
        lost = server.get_json(f"/api/streams/{name}")["own_reader"]["lost"]
        # It reads the 4,095 records the ring still holds (the node at the
        # head is the next one overwritten) and counts only the rest lost.
        assert (got["received"], lost) == (100 + 4095, 10000 - 4095)
        assert server.get_json(f"/api/streams/{name}")["own_reader"]["lost_known"]
    finally:
        v.close()


def test_full_resolution_of_recent_records_while_viewed(server, folder):
    name = "full_" + str(os.getpid())
    tool("generate", str(folder / name), "-n", "10", "-r", "0", "-q", "--wave", "sine")
    wait_for("the stream", lambda: listed(server, name))
    path = f"/api/streams/{name}/samples?ch=0,3&from=0&n=100"
    assert server.request("GET", path)[0] == 404  # nobody views it: nothing is held
    v = Scope(server, name, ch="0")
    try:
        wait_for("the view's reader", lambda: v.last and v.last["slot"] >= 0)
        tool("generate", str(folder / name), "-n", "3000", "-r", "0", "-q", "--wave", "sine")
        wait_for("the reader to take every record",
                 lambda: info(str(folder / name))["slots"][v.last["slot"]]["received"] == 3000)
        got = server.get_json(f"/api/streams/{name}/samples?ch=0,3,339&from=1000&n=1500")
        assert got["from"] == 1000 and [len(x) for x in got["values"]] == [1500] * 3
        for j, c in enumerate([0, 3, 339]):
            # Record r is the second run's block r - 10.
            want = [round(1e6 * math.sin(2 * math.pi * (r - 10) / (50 + 10 * c))) for r in range(1000, 2500)]
            # The same sine rounded in C and in Python may differ by one count.
            assert max(abs(a - b) for a, b in zip(got["values"][j], want)) <= 1, c
        # Asked beyond what was written: only the records held come back.
        got = server.get_json(f"/api/streams/{name}/samples?ch=1&from=2900&n=500")
        assert got["from"] == 2900 and len(got["values"][0]) == 110
        for bad in ("ch=0&from=0&n=0", "ch=0&from=0&n=65537", "ch=0&from=-1&n=5", "ch=&from=0&n=5", "ch=0&n=5"):
            status, body = server.request("GET", f"/api/streams/{name}/samples?{bad}")
            assert status == 400 and b"error" in body, bad
    finally:
        v.close()
