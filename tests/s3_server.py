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
