"""HTTP/1.1 origin for the proxy tests: records every request it receives
(connection number, method, target, version, header names in their case,
body) as one JSON line, and answers by the path's last segment:

  .../chunked   a chunked body in three pieces
  .../close     "Connection: close" after the body
  .../slow      a chunked body whose second half waits until another request
                has been answered (at most 10 s)
  .../empty     204 without body
  anything else "hello <target>", or "echo:<body>" when a body came
Every answer carries the field "X-Origin-MiXeD: kept".

usage: origin_server.py PORT LOG
"""
import http.server
import json
import sys
import threading

PORT = int(sys.argv[1])
LOG = sys.argv[2]
lock = threading.Lock()
connections = 0
other_done = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        global connections
        super().setup()
        with lock:
            connections += 1
            self.conn_id = connections

    def log_message(self, *args):
        pass

    def read_body(self):
        if "Content-Length" in self.headers:
            return self.rfile.read(int(self.headers["Content-Length"]))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def record(self, body):
        entry = {
            "conn": self.conn_id,
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        with lock, open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def answer(self):
        body = self.read_body()
        self.record(body)
        last = self.path.rstrip("/").rsplit("/", 1)[-1]
        if last in ("chunked", "slow"):
            self.send_response(200)
            self.send_header("X-Origin-MiXeD", "kept")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command == "HEAD":
                return
            self.chunk(b"first piece;")
            if last == "slow":
                other_done.wait(10)
            self.chunk(b"second piece;")
            self.chunk(b"third piece")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if last == "empty":
            self.send_response(204)
            self.send_header("X-Origin-MiXeD", "kept")
            self.end_headers()
            other_done.set()
            return
        payload = b"echo:" + body if body else ("hello " + self.path).encode()
        self.send_response(200)
        self.send_header("X-Origin-MiXeD", "kept")
        self.send_header("Content-Length", str(len(payload)))
        if last == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()
        other_done.set()

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_OPTIONS = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
print("origin ready", flush=True)
server.serve_forever()
