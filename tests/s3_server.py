"""A real S3-compatible server on loopback for the remote-open tests: the
moto server, started once per test run with its authentication on, and
the publishing of a database directory under a prefix of a bucket.

The server lets exactly the IAM set-up through unauthenticated (creating a
user, its policy and its access key); from then on every request, the
uploads of the tests and every request of the database, must carry a valid
signature.
"""

import json
import os
import socket
import subprocess
import sys
import time
import zlib

import pytest

try:
    import boto3
    import botocore.config
    import moto  # noqa: F401
except ImportError as e:  # pragma: no cover - the set-up installs moto
    boto3 = None
    IMPORT_ERROR = str(e)

REGION = "us-east-1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class S3Server:
    """A running moto server with one IAM user allowed s3:*."""

    def __init__(self):
        if boto3 is None:
            pytest.skip("moto is not installed: " + IMPORT_ERROR)
        self.port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3")
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port, self.proc):
            self.stop()
            pytest.skip("the moto server did not start")
        iam = self.client("iam", "x", "x")
        iam.create_user(UserName="quendal")
        iam.put_user_policy(UserName="quendal", PolicyName="s3", PolicyDocument=json.dumps({
            "Version": "2012-10-17",
            "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
        key = iam.create_access_key(UserName="quendal")["AccessKey"]
        self.key_id = key["AccessKeyId"]
        self.secret = key["SecretAccessKey"]
        self.s3 = self.client("s3", self.key_id, self.secret)

    def client(self, service, key_id, secret):
        return boto3.client(
            service, endpoint_url=self.endpoint, region_name=REGION,
            aws_access_key_id=key_id, aws_secret_access_key=secret,
            config=botocore.config.Config(s3={"addressing_style": "path"},
                                          retries={"max_attempts": 1}))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def server():
    """A server of the test module's own (import it into the module)."""
    s = S3Server()
    try:
        yield s
    finally:
        s.stop()


def publish(s3, bucket, prefix, directory, generation=1, manifest=None, skip=()):
    """Uploads every file of `directory` but db.lock (and `skip`) under
    `prefix`, and manifest.json with version 1, `generation` and each
    file's name, size and crc32; `manifest` replaces its text."""
    segments = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name == "db.lock" or name in skip or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        s3.put_object(Bucket=bucket, Key=key_of(prefix, name), Body=data)
        segments.append({"name": name, "size": len(data), "crc32": zlib.crc32(data)})
    if manifest is None:
        manifest = json.dumps({"version": 1, "generation": generation,
                               "segments": segments, "created_unix": int(time.time())})
    s3.put_object(Bucket=bucket, Key=key_of(prefix, "manifest.json"), Body=manifest)
    return segments


def key_of(prefix, name):
    return f"{prefix.strip('/')}/{name}" if prefix.strip("/") else name


class FaultProxy:
    """A loopback proxy in front of a server, in a process of its own (an
    open holds the interpreter lock while it waits on the store), that
    passes each request on (one request per connection) unless a planned
    fault matches it first.

    `fail(fragment, action, times)` plans `action` for the next `times`
    requests whose request line holds `fragment` (times=None: every one):
    an HTTP status ("500", "503", "429", "403") answered with an S3 error
    body, or "drop", which closes the connection without an answer.
    `count(fragment)` counts the requests seen whose line holds it,
    faulted or not; `clear()` forgets the plan and the requests.
    """

    def __init__(self, upstream_port):
        self.port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen([sys.executable, __file__, "proxy", str(upstream_port), str(self.port)])
        if not wait_for_port(self.port, self.proc):
            self.close()
            raise RuntimeError("the fault proxy did not start")

    def _control(self, verb, **args):
        import urllib.parse
        import urllib.request
        query = urllib.parse.urlencode({k: "" if v is None else v for k, v in args.items()})
        with urllib.request.urlopen(f"{self.endpoint}/__proxy/{verb}?{query}", timeout=10) as r:
            return r.read().decode()

    def fail(self, fragment, action, times=1):
        self._control("fail", fragment=fragment, action=action, times=times)

    def clear(self):
        self._control("clear")

    def count(self, fragment):
        return int(self._control("count", fragment=fragment))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


FAULT_ANSWERS = {"500": ("500 Internal Server Error", "InternalError"),
                 "503": ("503 Slow Down", "SlowDown"),
                 "429": ("429 Too Many Requests", "TooManyRequests"),
                 "403": ("403 Forbidden", "AccessDenied")}


def run_fault_proxy(upstream, port):
    """The body of FaultProxy's process."""
    import threading
    import urllib.parse
    lock = threading.Lock()
    plan = []  # [fragment, action, times left or None]
    lines = []

    def control(line):
        target = urllib.parse.urlsplit(line.split(" ")[1])
        verb = target.path.rsplit("/", 1)[-1]
        args = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        with lock:
            if verb == "fail":
                plan.append([args["fragment"], args["action"], int(args["times"]) if args["times"] else None])
            elif verb == "clear":
                plan.clear()
                lines.clear()
            elif verb == "count":
                return str(sum(args["fragment"] in seen for seen in lines))
        return ""

    def fault_for(line):
        with lock:
            lines.append(line)
            for entry in plan:
                fragment, action, times = entry
                if fragment in line and (times is None or times > 0):
                    if times is not None:
                        entry[2] -= 1
                    return action
        return None

    def answer(client, status, body):
        body = body.encode()
        client.sendall(f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n"
                       f"Connection: close\r\n\r\n".encode() + body)

    def serve(client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(1 << 16)
                if not data:
                    return
                head += data
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            if line.split(" ")[1].startswith("/__proxy/"):
                answer(client, "200 OK", control(line))
                return
            action = fault_for(line)
            if action == "drop":
                return
            if action is not None:
                status, code = FAULT_ANSWERS[action]
                answer(client, status, f"<Error><Code>{code}</Code></Error>")
                return
            # The request asks the server to close after its answer (the
            # header is not among the signed ones), so the answer ends
            # with the connection.
            request, rest = head.split(b"\r\n\r\n", 1)
            request += b"\r\nConnection: close\r\n\r\n" + rest
            try:
                with socket.create_connection(("127.0.0.1", upstream)) as up:
                    up.sendall(request)
                    while data := up.recv(1 << 16):
                        client.sendall(data)
            except OSError:
                pass

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__" and sys.argv[1:2] == ["proxy"]:
    run_fault_proxy(int(sys.argv[2]), int(sys.argv[3]))
