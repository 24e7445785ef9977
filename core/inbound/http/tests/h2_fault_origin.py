#!/usr/bin/python3
"""A TLS origin that misbehaves on request, for the upstream client's tests.

Usage: h2_fault_origin.py PORT CERT KEY [h2|http/1.1]

It offers one ALPN protocol and prints "ready" once it listens, then one
line per connection ("conn N") and per request ("req N PATH"). The path
decides the answer:
  /ok/...        200 with the body "ok:PATH"
  /reset         the stream is reset (INTERNAL_ERROR) before any answer
  /goaway        GOAWAY naming no stream, then the connection closes
  /ok-goaway     200 "ok:/ok-goaway", then GOAWAY naming that stream
  /cut           a head announcing 100000 bytes, 1000 of them, then the
                 connection closes without a TLS close
"""
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events

port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
alpn = sys.argv[4] if len(sys.argv) > 4 else "h2"
counter = {"conn": 0}
lock = threading.Lock()


def log(text):
    with lock:
        print(text, flush=True)


def cut(sock):
    # Ends the TCP connection under TLS without a close_notify.
    sock.shutdown(socket.SHUT_RDWR)
    sock.close()


def serve_h1(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return
        data += chunk
    path = data.split(b" ")[1].decode()
    log(f"req 1 {path}")
    if path == "/cut":
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
        cut(sock)
        return
    body = f"ok:{path}".encode()
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    sock.close()


def serve_h2(sock):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests = 0
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for event in conn.receive_data(data):
            if not isinstance(event, h2.events.RequestReceived):
                continue
            requests += 1
            sid = event.stream_id
            path = dict((k.decode(), v.decode()) for k, v in event.headers)[":path"]
            log(f"req {requests} {path}")
            if path == "/reset":
                conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
            elif path == "/goaway":
                conn.close_connection(last_stream_id=0)
                sock.sendall(conn.data_to_send())
                sock.close()
                return
            elif path == "/cut":
                conn.send_headers(sid, [(":status", "200"), ("content-length", "100000")])
                conn.send_data(sid, b"x" * 1000)
                sock.sendall(conn.data_to_send())
                cut(sock)
                return
            else:
                body = f"ok:{path}".encode()
                conn.send_headers(sid, [(":status", "200"), ("content-length", str(len(body)))])
                conn.send_data(sid, body, end_stream=True)
                if path == "/ok-goaway":
                    conn.close_connection(last_stream_id=sid)
        out = conn.data_to_send()
        if out:
            sock.sendall(out)


def serve(raw):
    with lock:
        counter["conn"] += 1
        n = counter["conn"]
    log(f"conn {n}")
    try:
        sock = context.wrap_socket(raw, server_side=True)
        if alpn == "h2":
            serve_h2(sock)
        else:
            serve_h1(sock)
    except (OSError, ssl.SSLError) as e:
        log(f"conn {n} ended: {e}")


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols([alpn])
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
log("ready")
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
