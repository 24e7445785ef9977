"""HTTP/1.1 origin for the proxy tests: records every request it receives
(connection number, method, target, version, header names in their case,
body) as one JSON line, and answers by the path:

  /big/N        N bytes ("x"), with their length
  .../chunked   a chunked body in three pieces
  .../close     "Connection: close" after the body
  .../slow      a chunked body whose second half waits until another request
                has been answered (at most 10 s)
  .../empty     204 without body
  anything else "hello <target>", or "echo:<body>" when a body came
Every answer carries the field "X-Origin-MiXeD: kept".

Like most HTTP/1.1 servers it keeps connections open between requests, and
like Python's own server it closes one after answering a request that says
"Connection: close" (or an HTTP/1.0 request without keep-alive) without
saying so in the answer. With --idle-timeout it also closes a connection
that has waited that long for its next request. It prints "origin ready"
once it listens and "conn N closed" when it has closed connection N.

usage: http_origin.py PORT LOG [--bind ADDRESS] [--idle-timeout SECONDS]
"""
import argparse
import http.server
import json
import socketserver
import threading

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("log")
parser.add_argument("--bind", default="127.0.0.1")
parser.add_argument("--idle-timeout", type=float, default=None)
args = parser.parse_args()

lock = threading.Lock()
connections = 0
other_done = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The socket's time-out: a connection idle this long between requests
    # is closed (handle_one_request gives up on the next request line).
    timeout = args.idle_timeout

    def setup(self):
        global connections
        super().setup()
        with lock:
            connections += 1
            self.conn_id = connections

    def finish(self):
        super().finish()
        print(f"conn {self.conn_id} closed", flush=True)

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
        with lock, open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def big(self, size):
        self.send_response(200)
        self.send_header("X-Origin-MiXeD", "kept")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        block = b"x" * 65536
        while size > 0:
            self.wfile.write(block[:size])
            size -= min(size, len(block))
        self.wfile.flush()

    def answer(self):
        body = self.read_body()
        self.record(body)
        if self.path.startswith("/big/"):
            self.big(int(self.path[len("/big/"):]))
            return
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


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer would look its own address up in DNS, which in a test's
        # network namespace has no server to ask.
        socketserver.TCPServer.server_bind(self)
        self.server_name = args.bind
        self.server_port = self.server_address[1]


server = Server((args.bind, args.port), Handler)
print("origin ready", flush=True)
server.serve_forever()
