#!/usr/bin/python3
"""HTTP/3 in front of the XHTTP test server: Debian's caddy as a reverse
proxy that takes HTTP/3 (QUIC, ALPN h3) on loopback and passes every request
on over HTTP/2 with TLS to xhttp_server.py, streaming both bodies (no
buffering, each chunk flushed at once).

    xhttp_h3_front.py --cert FILE --key FILE --ca FILE --upstream [ADDR:]PORT
                      [--listen ADDR:PORT] [--name NAME] [--ready-file FILE]
                      [--report-file FILE]

--cert/--key: the certificate the front shows; --ca: the root that signed the
upstream's certificate, which must be valid for NAME (default relay.test);
the upstream's address defaults to 127.0.0.1. --listen defaults to
127.0.0.1:0 (a port free for UDP and TCP). Ready: once caddy holds the UDP
port, prints "xhttp-h3-front ready ADDR:PORT" and writes PORT to
--ready-file (atomically). --report-file
is taken for the shape of the test peers and left alone: the upstream
reports the requests. Caddy's own log goes to stderr. The front ends with
caddy, and ends caddy when it is told to end.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CADDYFILE = """{{
    admin off
    auto_https off
    servers {{
        protocols h1 h2 h3
    }}
}}

https://{name}:{port} {{
    bind {address}
    tls {cert} {key}
    reverse_proxy https://{upstream} {{
        flush_interval -1
        transport http {{
            versions 2
            tls_server_name {name}
            tls_trusted_ca_certs {ca}
        }}
    }}
}}
"""


def free_port(address):
    """A port of `address` free for both TCP and UDP right now."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind((address, 0))
            port = tcp.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.bind((address, port))
            except OSError:
                continue
            return port


def udp_bound(address, port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        try:
            udp.bind((address, port))
        except OSError:
            return True
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--name", default="relay.test")
    parser.add_argument("--ready-file")
    parser.add_argument("--report-file")
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="xhttp-h3-front-")
    address, port = args.listen.rsplit(":", 1)
    port = int(port) or free_port(address)
    upstream = args.upstream if ":" in args.upstream else "127.0.0.1:" + args.upstream
    caddyfile = os.path.join(home, "Caddyfile")
    with open(caddyfile, "w") as f:
        f.write(CADDYFILE.format(name=args.name, port=port, address=address, cert=args.cert,
                                 key=args.key, upstream=upstream, ca=args.ca))
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home, XDG_CONFIG_HOME=home)
    caddy = subprocess.Popen(["caddy", "run", "--adapter", "caddyfile", "--config", caddyfile],
                             env=env, stdout=sys.stderr, stderr=sys.stderr)

    def stop(*_):
        caddy.terminate()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    for _ in range(1000):
        if caddy.poll() is not None or udp_bound(address, port):
            break
        time.sleep(0.01)
    if caddy.poll() is None:
        print("xhttp-h3-front ready %s:%d" % (address, port), flush=True)
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % port)
            os.rename(tmp, args.ready_file)
    status = caddy.wait()
    shutil.rmtree(home, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
