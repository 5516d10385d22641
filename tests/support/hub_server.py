"""A stand-in for the model hub on 127.0.0.1, for the download tests.

Serves ROOT/ORG/NAME/FILE as the hub serves a repository's files:
HEAD or GET of /ORG/NAME/resolve/REVISION/FILE answers, for a small file,
200 with its Git blob hash as ETag; for a large one, 302 to /lfs/ORG/NAME/FILE
with X-Linked-Etag (the SHA-256 of the bytes) and X-Linked-Size; every answer
carries X-Repo-Commit. The bytes are served with Range support. A repository
whose name starts with "private" answers 403, a missing file 404.

Prints the port it listens on, then logs each request as "METHOD PATH RANGE"
to LOG. --throttle sends whole-file answers slowly (ranges at full speed), so
that a test can cut a transfer midway; --wrong-hash ORG/NAME/FILE announces a
hash that the bytes do not have.
"""
import argparse
import hashlib
import http.server
import os
import re
import sys
import threading
import time

LARGE = 4096
CHUNK = 16384


def commit_of(repository):
    return hashlib.sha1(repository.encode()).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("log")
    parser.add_argument("--throttle", action="store_true")
    parser.add_argument("--wrong-hash", action="append", default=[])
    options = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def note(self):
            with log_lock, open(options.log, "a") as log:
                log.write(f"{self.command} {self.path} {self.headers.get('Range', '-')}\n")

        def answer(self, status, headers, body=b""):
            length = headers.pop("Content-Length", len(body))
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(length))
            self.end_headers()
            if self.command == "GET" and body:
                self.wfile.write(body)

        def do_HEAD(self):
            self.respond()

        def do_GET(self):
            self.respond()

        def respond(self):
            self.note()
            resolve = re.fullmatch(r"/([^/]+/[^/]+)/resolve/([^/]+)/(.+)", self.path)
            stored = re.fullmatch(r"/lfs/([^/]+/[^/]+)/(.+)", self.path)
            if resolve:
                repository, revision, name = resolve.groups()
                if repository.split("/")[1].startswith("private"):
                    return self.answer(403, {}, b"Access to this repository is restricted.")
                path = os.path.join(options.root, repository, name)
                if revision not in ("main", commit_of(repository)) or not os.path.isfile(path):
                    return self.answer(404, {"X-Error-Code": "EntryNotFound"})
                self.describe(repository, name, path)
            elif stored:
                repository, name = stored.groups()
                path = os.path.join(options.root, repository, name)
                if not os.path.isfile(path):
                    return self.answer(404, {})
                self.send_bytes(path)
            else:
                self.answer(404, {})

        def describe(self, repository, name, path):
            with open(path, "rb") as file:
                data = file.read()
            lie = f"{repository}/{name}" in options.wrong_hash
            headers = {"X-Repo-Commit": commit_of(repository)}
            if len(data) < LARGE:
                blob = hashlib.sha1(b"blob %d\0" % len(data) + data + (b"!" if lie else b"")).hexdigest()
                headers["ETag"] = f'"{blob}"'
                headers["Content-Length"] = len(data)
                if self.command == "HEAD":
                    return self.answer(200, headers)
                return self.answer(200, headers, data)
            digest = hashlib.sha256(data + (b"!" if lie else b"")).hexdigest()
            headers.update({
                "X-Linked-Etag": f'"{digest}"',
                "X-Linked-Size": str(len(data)),
                "ETag": '"0123456789abcdef0123456789abcdef01234567"',
                "Location": f"http://127.0.0.1:{self.server.server_port}/lfs/{repository}/{name}",
            })
            self.answer(302, headers)

        def send_bytes(self, path):
            with open(path, "rb") as file:
                data = file.read()
            ranged = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
            start = int(ranged.group(1)) if ranged else 0
            if start >= len(data) and ranged:
                return self.answer(416, {"Content-Range": f"bytes */{len(data)}"})
            headers = {"Content-Length": len(data) - start, "Accept-Ranges": "bytes"}
            if ranged:
                headers["Content-Range"] = f"bytes {start}-{len(data) - 1}/{len(data)}"
            self.send_response(206 if ranged else 200)
            for key, value in headers.items():
                self.send_header(key, str(value))
            self.end_headers()
            if self.command != "GET":
                return
            try:
                for offset in range(start, len(data), CHUNK):
                    self.wfile.write(data[offset:offset + CHUNK])
                    if options.throttle and not ranged:
                        self.wfile.flush()
                        time.sleep(0.01)
            except (BrokenPipeError, ConnectionResetError):
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
