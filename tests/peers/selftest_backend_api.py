#!/usr/bin/python3
"""Runs backend_api.py on loopback with certificates from its make-certs and
drives it as the UI's HTTP client would: encrypted bodies over TLS that the
test CA verifies, every endpoint with its method, the records it answers read
by the rules of the data records, the control switches, the recorded
requests, pinned and client certificates. The payload cipher is written here
a second time and checked against openssl enc."""

import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import backend_api  # noqa: E402

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

SERVER = os.path.join(HERE, "backend_api.py")
KEY_HEX = "4801ae4fc337991284c8096d5d732694fb2d0a1dbae7056f90479478cff0ca0b"
KEY = bytes.fromhex(KEY_HEX)
DEVICE = {"did": "d-1", "host": "pc", "version": "10", "app_version": "1.0.0",
          "app_sign": "unknow", "platform": "win"}


class Fail(Exception):
    pass


# ------------------------------------------------------------ cipher

def encrypt(text, key=KEY):
    data = text.encode("utf-8")
    pad = 16 - len(data) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
    return base64.b64encode(enc.update(data + bytes([pad]) * pad) + enc.finalize()).decode()


def decrypt(text, key=KEY):
    dec = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
    out = dec.update(base64.b64decode(text, validate=True)) + dec.finalize()
    pad = out[-1]
    if not 1 <= pad <= 16 or out[-pad:] != bytes([pad]) * pad:
        raise Fail("bad padding")
    return out[:-pad].decode("utf-8", errors="replace")


def openssl_enc(data, decrypt_=False):
    args = ["openssl", "enc", "-aes-256-cbc", "-K", KEY_HEX, "-iv", "00" * 16, "-base64", "-A"]
    if decrypt_:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


# ------------------------------------------------------------ records

# The readers of the data records: key -> (type, required). Types are "int",
# "text", "bool", "list", "object", a schema dict (an object read by it) or
# ("list", schema) (a list of such objects). Optional keys may be absent or
# null.
USER = {"uid": ("int", 1), "user_name": ("text", 1), "nick_name": ("text", 1),
        "email": ("text", 1), "inviter": ("text", 1), "token": ("text", 1), "role": ("int", 1),
        "money": ("int", 1), "flow": ("int", 1), "pflow": ("int", 1), "time": ("int", 1),
        "agent": ("bool", 1)}
LOGIN = {"version": ("text", 1), "secret": ("text", 1), "user_info": (USER, 1),
         "finger": ("list", 0)}
SHARED = {"id": ("int", 1), "node_name": ("text", 1), "country": ("text", 1),
          "nodetype": ("text", 1), "settings": ("text", 1), "ratelimit": ("int", 0),
          "bandwidth": ("int", 1), "bear": ("int", 1), "feature": ("text", 0)}
SPECIAL = {"id": ("int", 1), "package_name": ("text", 1), "country": ("text", 1),
           "addr": ("text", 0), "settings": ("text", 1), "ratelimit": ("int", 0),
           "bandwidth": ("int", 1), "status": ("int", 1), "remain": ("int", 1),
           "node_name": ("text", 0)}
NODES = {"share_node": (("list", SHARED), 1), "special_node": (("list", SPECIAL), 0),
         "quick_node": ("int", 0)}
SITE = {"sys": ({"email": ("text", 1), "telegram": ("text", 1), "web_side": ("text", 1)}, 1),
        "version": ({"os": ("text", 1), "version": ("text", 1), "note": ("text", 1),
                     "url": ("text", 1), "md5": ("text", 1), "min_version": ("text", 0)}, 0),
        "control": ({"special_node_null_notice": ("bool", 1), "ios_pay": ("bool", 1),
                     "risk_notify": ("bool", 1)}, 0),
        "backup": (("list", "text"), 0),
        "acl": ({"url": ("text", 1), "md5": ("text", 1)}, 0),
        "dns": ({"secure": ("text", 1), "bare": ("text", 1)}, 0)}
FEATURES = ("features", (("list", "text"), 0))
VIP = dict([("id", ("int", 1)), ("package_name", ("text", 1)), ("node_count", ("int", 1)),
            ("device_limit", ("int", 1)), ("period", ("int", 1)), ("flow", ("int", 1)),
            ("price", ("int", 1)), ("tag", ("text", 1)), FEATURES])
TRAFFIC = dict([("flow", ("int", 1)), ("id", ("int", 1)), ("package_name", ("text", 1)),
                ("price", ("int", 1)), ("tag", ("text", 1)), FEATURES])
SPECIAL_PKG = dict([("id", ("int", 1)), ("package_name", ("text", 1)), ("country", ("text", 1)),
                    ("bandwidth", ("int", 1)), ("flow", ("int", 1)), ("price", ("int", 1)),
                    ("stock", ("int", 1)), ("device_limit", ("int", 1)), ("tag", ("text", 1)),
                    FEATURES])
CATALOG = {"vip_info": (("list", VIP), 0), "flow_info": (("list", TRAFFIC), 0),
           "special_info": (("list", SPECIAL_PKG), 0)}
CHECKOUT = {"param": ("text", 1), "oid": ("text", 1), "platform": ("text", 1),
            "referer": ("text", 0)}
ORDER = {"id": ("text", 1), "status": ("text", 1)}
PURCHASE = {"id": ("int", 1), "uid": ("int", 1), "created_at": ("text", 1), "money": ("int", 1),
            "package_name": ("text", 1), "status": ("text", 1)}
COUPON = {"id": ("int", 1), "name": ("text", 1), "flow": ("int", 1), "money": ("int", 1),
          "status": ("text", 1), "time": ("int", 1), "validity": ("text", 1)}
ANNOUNCEMENT = {"id": ("int", 1), "title": ("text", 1), "content": ("text", 1),
                "created_at": ("text", 1), "sort": ("int", 0)}
COUNTS = {"new_slave": ("int", 1), "order": ("int", 1), "money": ("int", 1)}
AGENT = {"over_view": ({k: ("int", 1) for k in ("uid", "slave_count", "vip_count",
                                                "pending_money", "scale", "settle_type")}, 1),
         "today": (COUNTS, 1), "month": (COUNTS, 1),
         "reports": (("list", {"id": ("int", 1), "uid": ("int", 1), "record_date": ("text", 1),
                               "new_slave": ("int", 1), "total_slave": ("int", 1),
                               "money": ("int", 1), "settle": ("bool", 1)}), 0)}
TICKET = {"id": ("int", 1), "created_at": ("text", 1), "title": ("text", 1),
          "form_data": ("text", 1), "status": ("text", 1)}
MESSAGE = {"created_at": ("text", 1), "send_user_nick_name": ("text", 1),
           "rev_user_nick_name": ("text", 1), "content": ("text", 1)}
DETAIL = {"w_id": ("int", 1), "create_date": ("text", 1), "status": ("text", 1),
          "title": ("text", 1), "form_date": (("list", MESSAGE), 0)}
EMPTY = "empty"

GOODS = {"gid": 11, "price": 999, "name": "VIP Month", "count": 1, "tag": "hot"}
# method, path, request body past uid and device_info, data reader
CATALOGUE = [
    ("POST", "/api_v2/login", {"token": "tok"}, LOGIN),
    ("POST", "/api_v2/user_create", {"channel": "test"}, LOGIN),
    ("POST", "/api_v2/user_login", {"user_name": "a@b.test", "password": "pw123456"}, LOGIN),
    ("POST", "/api_v2/user_regist", {"email": "a@b.test", "password": "pw123456",
                                     "inviter": "", "channel": "test"}, LOGIN),
    ("POST", "/domain/resolve", {}, ("list", "text")),
    ("POST", "/api_v2/settings/site", {}, SITE),
    ("POST", "/api_v2/user_info", {}, USER),
    ("POST", "/api_v2/node_list_chain_style", {}, NODES),
    ("PUT", "/api_v2/update_special_name", {"special_id": 7, "node_name": "mine"}, EMPTY),
    ("POST", "/api_v2/package_list", {}, CATALOG),
    ("POST", "/api_v2/checkout", {"goods_info": GOODS, "platform": "stripe"}, CHECKOUT),
    ("POST", "/api_v2/speical_node_renew", {"node_id": 7, "month": 1, "platform": "stripe"},
     CHECKOUT),
    ("POST", "/api_v2/order_info", {"oid": "ord-77", "platform_order": None}, ORDER),
    ("POST", "/api_v2/order_list", {}, ("list", PURCHASE)),
    ("POST", "/api_v2/coupons_list", {}, ("list", COUPON)),
    ("PUT", "/api_v2/coupons", {"id": 41}, USER),
    ("POST", "/api_v2/user_bind_email", {"email": "a@b.test", "password": "pw123456",
                                         "inviter": ""}, USER),
    ("PUT", "/api_v2/user_email", {"email": "c@d.test"}, EMPTY),
    ("PUT", "/api_v2/nick_name", {"nick_name": "neo"}, EMPTY),
    ("PUT", "/api_v2/user_password", {"password": "pw654321"}, USER),
    ("POST", "/api_v2/account_cancle", {}, EMPTY),
    ("POST", "/api_v2/announcements", {}, ("list", ANNOUNCEMENT)),
    ("POST", "/api_v2/agent_detail", {}, AGENT),
    ("POST", "/api_v2/list_order", {}, ("list", TICKET)),
    ("POST", "/api_v2/create_ticket", {"work_order": {"title": "t", "form_data": "f",
                                                      "email": "a@b.test", "photo": ""}},
     {"wid": ("int", 1)}),
    ("POST", "/api_v2/info_order", {"id": 61}, DETAIL),
    ("POST", "/api_v2/order_message", {"wid": 61}, ("list", MESSAGE)),
    ("PUT", "/api_v2/update_order", {"update_work": {"id": 61, "form_data": "Close",
                                                     "status": "Closed"}}, EMPTY),
]


def read(value, kind, where):
    """Raises Fail where value does not pass the reader of kind."""
    if kind == EMPTY:
        return
    if isinstance(kind, tuple):
        if not isinstance(value, list):
            raise Fail("%s: not a list" % where)
        for i, element in enumerate(value):
            read(element, kind[1], "%s[%d]" % (where, i))
        return
    if isinstance(kind, dict):
        if not isinstance(value, dict):
            raise Fail("%s: not an object" % where)
        for key, (sub, required) in kind.items():
            if value.get(key) is None:
                if required:
                    raise Fail("%s.%s: missing" % (where, key))
                continue
            read(value[key], sub, where + "." + key)
        return
    ok = {"int": lambda v: isinstance(v, int) and not isinstance(v, bool),
          "text": lambda v: isinstance(v, str), "bool": lambda v: isinstance(v, bool),
          "list": lambda v: isinstance(v, list), "object": lambda v: isinstance(v, dict)}[kind]
    if not ok(value):
        raise Fail("%s: not %s: %r" % (where, kind, value))


# ------------------------------------------------------------ peer

CERTS = None  # the make-certs directory
CERT_MD5 = None


class Peer:
    def __init__(self, *extra, cert="server"):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        cmd = [sys.executable, SERVER, "--cert", os.path.join(CERTS, cert + ".pem"),
               "--key", os.path.join(CERTS, cert + ".key")] + list(extra)
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.p.stdout.readline().split()
        if line[:2] != ["backend-api", "ready"] or line[3] != "control":
            raise RuntimeError("server did not start: %r %s" % (line, self.stderr()))
        self.port = int(line[2].rsplit(":", 1)[1])
        self.control_port = int(line[4].rsplit(":", 1)[1])
        self.ctx = ssl.create_default_context(cafile=os.path.join(CERTS, "ca.pem"))

    def stderr(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def raw(self, method, path, body, ctx=None, host="127.0.0.1", timeout=5):
        """(status, content type, body bytes) of one request."""
        conn = http.client.HTTPSConnection(host, self.port, context=ctx or self.ctx,
                                           timeout=timeout)
        try:
            conn.request(method, path, body=body, headers={"content-type": "application/json"})
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type"), r.read()
        finally:
            conn.close()

    def call(self, method, path, body, **kw):
        """The decrypted envelope of an endpoint call."""
        status, ctype, data = self.raw(method, path, encrypt(json.dumps(body)), **kw)
        if status != 200 or not ctype.startswith("text/plain"):
            raise Fail("%s %s: status %d, %s" % (method, path, status, ctype))
        return json.loads(decrypt(data.decode()))

    def control(self, path, value=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=5)
        try:
            if value is None and path in ("/requests", "/info"):
                conn.request("GET", path)
            else:
                conn.request("POST", path, body=json.dumps(value or {}))
            r = conn.getresponse()
            return r.status, json.loads(r.read())
        finally:
            conn.close()

    def set(self, path, value):
        status, reply = self.control(path, value)
        if status != 200:
            raise Fail("control %s %r: %r" % (path, value, reply))

    def requests(self):
        return self.control("/requests")[1]

    def stop(self):
        self.p.terminate()
        self.p.wait(5)
        self.p.stdout.close()
        self.log.close()
        self.tmp.cleanup()


def check(failures, name, cond, detail=""):
    if not cond:
        failures.append("%s %s" % (name, detail))


def case(fn):
    """Runs one group; an exception is a failure of the group."""
    def run():
        failures = []
        try:
            fn(failures)
        except Exception as e:  # noqa: BLE001 - any error fails the group
            failures.append("%s: %r" % (fn.__name__, e))
        return failures
    run.__name__ = fn.__name__
    return run


def body_of(extra):
    return dict([("uid", 10001), ("device_info", DEVICE)] + list(extra.items()))


# ------------------------------------------------------------ cases

@case
def cipher(failures):
    """The sizes and failures the cipher must show, the server's against the
    one here, both against openssl enc."""
    for name, impl in (("here", (encrypt, decrypt)),
                       ("server", (backend_api.PayloadCipher(KEY).encrypt,
                                   backend_api.PayloadCipher(KEY).decrypt))):
        enc, dec = impl
        empty = enc("")
        check(failures, name + " empty", len(empty) == 24 and empty.endswith("=="), empty)
        check(failures, name + " one block", len(base64.b64decode(enc("0123456789abcdef"))) == 32)
        check(failures, name + " fixed iv", enc("same") == enc("same"))
        for text in ("", "a", '{"uid":1}', "Grüße, 网络异常 ✓", "x" * 1000):
            check(failures, name + " round trip", dec(enc(text)) == text, repr(text[:20]))
            check(failures, name + " openssl",
                  openssl_enc(text.encode()).decode() == enc(text), repr(text[:20]))
            check(failures, name + " openssl back",
                  dec(openssl_enc(text.encode()).decode()) == text)
    server = backend_api.PayloadCipher(KEY)
    check(failures, "openssl decrypts", openssl_enc(server.encrypt("Grüße").encode(), True)
          == "Grüße".encode())
    # Bytes that are not UTF-8 come back with U+FFFD, not an error.
    bad = server.encrypt_bytes(b"ok\xff\xfe!")
    check(failures, "replacement", server.decrypt(bad) == "ok\ufffd\ufffd!", server.decrypt(bad))
    for label, text in (("not base64", "%%%"), ("not whole blocks", base64.b64encode(bytes(15))
                                                .decode()),
                        ("bad padding", server.bad_padding_block()), ("empty", "")):
        try:
            server.decrypt(text)
            failures.append("decrypt accepted " + label)
        except ValueError:
            pass
    check(failures, "other key", encrypt("x", bytes(32)) != encrypt("x"))


@case
def endpoints(failures):
    """Every endpoint with its method answers code 0 and a record its reader
    takes; another method is 405, an unknown path 404, a body that does not
    decrypt 400; every request is recorded with the text as sent."""
    peer = Peer()
    try:
        sent = []
        for method, path, extra, reader in CATALOGUE:
            body = body_of(extra)
            env = peer.call(method, path, body)
            check(failures, path + " code", env.get("code") == 0 and env.get("msg") == "ok",
                  repr(env)[:100])
            try:
                read(env.get("data"), reader, path)
            except Fail as e:
                failures.append(str(e))
            sent.append((method, path, json.dumps(body)))
        got = [(r["method"], r["path"], r["body_text"]) for r in peer.requests()]
        check(failures, "recorded", got == sent, repr(got[:2]))
        env = peer.call("POST", "/api_v2/order_info", body_of({"oid": "ord-9"}))
        check(failures, "oid echoed", env["data"]["id"] == "ord-9", repr(env))
        hosts = peer.call("POST", "/domain/resolve", body_of({}))["data"]
        check(failures, "own host", hosts == ["https://127.0.0.1:%d" % peer.port], repr(hosts))
        # Names the certificate holds.
        check(failures, "by name", peer.call("POST", "/api_v2/user_info", body_of({}),
                                             host="localhost")["code"] == 0)

        peer.set("/clear", {})
        wrong = {"POST": "PUT", "PUT": "POST"}
        for method, path, _, _ in CATALOGUE:
            for m in (wrong[method], "GET"):
                status, _, _ = peer.raw(m, path, encrypt("{}"))
                check(failures, "%s %s" % (m, path), status == 405, "%d" % status)
        status, _, _ = peer.raw("POST", "/api_v2/nothing", encrypt("{}"))
        check(failures, "unknown path", status == 404, "%d" % status)
        for label, body in (("not base64", "{\"uid\":1}"), ("quoted", json.dumps(encrypt("{}"))),
                            ("not json", encrypt("not json"))):
            status, _, _ = peer.raw("POST", "/api_v2/user_info", body)
            check(failures, label, status == 400, "%d" % status)
        records = peer.requests()
        check(failures, "all recorded", len(records) == 2 * len(CATALOGUE) + 4, len(records))
        check(failures, "errors recorded", [r["error"] is not None for r in records[-3:]]
              == [True] * 3, repr(records[-3:]))
    finally:
        peer.stop()


@case
def orders(failures):
    """Each checkout and renewal mints its own order, whose payment link is
    the base64 of an https address; an order is pending until /order sets
    its status."""
    peer = Peer()
    try:
        first = peer.call("POST", "/api_v2/checkout", body_of({}))["data"]
        second = peer.call("POST", "/api_v2/speical_node_renew", body_of({}))["data"]
        check(failures, "new oid", first["oid"] != second["oid"], repr((first, second)))
        link = base64.b64decode(first["param"], validate=True).decode("ascii")
        check(failures, "link", link == "https://127.0.0.1:%d/pay/%s" % (peer.port, first["oid"]),
              link)
        status = lambda oid: peer.call("POST", "/api_v2/order_info",
                                       body_of({"oid": oid}))["data"]["status"]
        check(failures, "pending", status(first["oid"]) == "pending")
        peer.set("/order", {"oid": first["oid"], "status": "successed"})
        check(failures, "set", status(first["oid"]) == "successed"
              and status(second["oid"]) == "pending")
        status_code, _ = peer.control("/order", {"oid": 5})
        check(failures, "bad order", status_code == 400)
    finally:
        peer.stop()


def expect_closed(peer, path):
    try:
        peer.raw("POST", path, encrypt("{}"))
        return False
    except (http.client.RemoteDisconnected, ConnectionError, ssl.SSLError):
        return True


@case
def answers(failures):
    """Answers set per path: envelope keys as given, any JSON value, a text,
    a raw body, for a number of requests, back to the default."""
    peer = Peer()
    try:
        path = "/api_v2/user_login"
        peer.set("/answer", {"path": path, "code": 1006, "msg": "wrong"})
        check(failures, "error envelope", peer.call("POST", path, {}) == {"code": 1006,
                                                                          "msg": "wrong"})
        peer.set("/answer", {"path": path, "code": 0, "data": None})
        check(failures, "null data", peer.call("POST", path, {}) == {"code": 0, "data": None})
        peer.set("/answer", {"path": path, "envelope": {"code": "0"}})
        check(failures, "any envelope", peer.call("POST", path, {}) == {"code": "0"})
        peer.set("/answer", {"path": path, "text": "[1, 2]", "times": 2})
        for i in range(2):
            check(failures, "text %d" % i, peer.call("POST", path, {}) == [1, 2])
        check(failures, "times over", peer.call("POST", path, {})["data"]["secret"]
              == backend_api.SECRET)
        peer.set("/answer", {"path": path, "body": "raw!", "content_type": "text/x-test"})
        check(failures, "raw body", peer.raw("POST", path, encrypt("{}"))
              == (200, "text/x-test", b"raw!"))
        peer.set("/answer", {"path": path, "reset": True})
        check(failures, "reset", peer.call("POST", path, {})["code"] == 0)
        peer.set("/answer", {"path": path, "sequence": [
            {"fault": {"down": True}}, {"code": 1006, "msg": "wrong"}, {"text": "[3]"}]})
        check(failures, "sequence fault", expect_closed(peer, path))
        check(failures, "sequence answer", peer.call("POST", path, {}) == {"code": 1006,
                                                                          "msg": "wrong"})
        check(failures, "sequence text", peer.call("POST", path, {}) == [3])
        check(failures, "sequence over", peer.call("POST", path, {})["code"] == 0)
        for bad in ({"path": path, "sequence": []}, {"path": path, "sequence": [{"times": 1}]},
                    {"path": path, "sequence": [{"fault": {"down": 1}}]}):
            check(failures, "refused %r" % bad, peer.control("/answer", bad)[0] == 400)
        node = {"id": 9, "node_name": "n", "country": "us", "nodetype": "T",
                "settings": "ss://plain", "bandwidth": 1, "bear": 0}
        peer.set("/lines", {"share_node": [node], "quick_node": 9})
        served = peer.call("POST", "/api_v2/node_list_chain_style", {})["data"]
        sealed = served["share_node"][0]["settings"]
        check(failures, "sealed line", sealed.startswith("enc://") and
              decrypt(sealed[len("enc://"):], backend_api.SECRET.encode()) == "ss://plain")
        check(failures, "served list", served["quick_node"] == 9 and served["special_node"] == [])
        check(failures, "refused line", peer.control("/lines", {"share_node": [{"id": 1}]})[0] == 400)
        report = "/api/client/flow/up"
        first = peer.call("POST", report, {"uid": 5, "flow": 1000, "line": 1})["data"]
        check(failures, "flow report", first == {"uid": 5, "flow": backend_api.USER["flow"] - 1000,
                                                 "pflow": backend_api.USER["pflow"]})
        drained = peer.call("POST", report, {"uid": 5, "flow": backend_api.USER["flow"]})["data"]
        check(failures, "flow report into pflow",
              drained == {"uid": 5, "flow": 0, "pflow": backend_api.USER["pflow"] - 1000})
        other = peer.call("POST", report, {"uid": 6, "flow": 0})["data"]
        check(failures, "flow report per user", other["flow"] == backend_api.USER["flow"])
        check(failures, "trace report",
              peer.call("POST", "/api/client/log", {"uid": 5, "type": 1, "data": "x"})
              == {"code": 0, "msg": "ok", "data": {}})
        peer.set("/user", {"role": 5, "agent": True})
        for path in ("/api_v2/login", "/api_v2/user_info"):
            served = peer.call("POST", path, {})["data"]
            served = served.get("user_info", served)
            check(failures, "user set " + path, served["role"] == 5 and served["agent"] is True
                  and served["uid"] == backend_api.USER["uid"])
        for bad in ({"role": 6}, {"role": True}, {"agent": 1}, {"nick": "x"}):
            check(failures, "refused user %r" % bad, peer.control("/user", bad)[0] == 400)
        peer.set("/user", {})
        check(failures, "user default",
              peer.call("POST", "/api_v2/user_info", {})["data"] == backend_api.USER)
        messages = peer.call("POST", "/api_v2/order_message", {})["data"]
        check(failures, "both sides speak",
              [m["rev_user_nick_name"] == "admin_api" for m in messages] == [True, False])
        check(failures, "a closed ticket", any(t["status"] == "Closed" for t in
                                               peer.call("POST", "/api_v2/list_order", {})["data"]))
        peer.set("/answer", {"path": "/extra/endpoint", "code": 0, "data": [1]})
        check(failures, "new path", peer.call("PUT", "/extra/endpoint", {})["data"] == [1])
        peer.set("/hosts", {"hosts": ["https://127.0.0.1:1", "https://127.0.0.1:2"]})
        check(failures, "hosts", peer.call("POST", "/domain/resolve", {})["data"]
              == ["https://127.0.0.1:1", "https://127.0.0.1:2"])
        for bad in ({"code": 0}, {"path": "/x", "code": 0, "text": "t"},
                    {"path": "/x", "text": 1}, {"path": "/x", "body": "b", "times": 0}):
            check(failures, "refused %r" % bad, peer.control("/answer", bad)[0] == 400)
        for bad in ({"path": "/x", "status": 99}, {"path": "/x", "malformed": "zip"},
                    {"path": "/x", "down": 1}, {"path": "/x", "sloow": 1}):
            check(failures, "refused %r" % bad, peer.control("/fault", bad)[0] == 400)
        peer.set("/reset", {})
        check(failures, "reset hosts", peer.call("POST", "/domain/resolve", {})["data"]
              == ["https://127.0.0.1:%d" % peer.port])
        check(failures, "reset records", len(peer.requests()) == 1)
        check(failures, "clear", peer.control("/clear", {}) == (200, {"ok": True, "cleared": 1}))
    finally:
        peer.stop()


@case
def faults(failures):
    """Each fault alone, per path and global, with a count."""
    peer = Peer()
    try:
        path = "/api_v2/user_info"
        server = backend_api.PayloadCipher(KEY)
        peer.set("/fault", {"path": path, "down": True, "times": 2})
        check(failures, "down 1", expect_closed(peer, path))
        check(failures, "down 2", expect_closed(peer, path))
        check(failures, "down over", peer.call("POST", path, {})["code"] == 0)
        records = peer.requests()
        check(failures, "down recorded", [r["status"] for r in records] == [None, None, 200]
              and records[0]["faults"] == ["down"], repr(records))

        peer.set("/fault", {"path": path, "slow": 400})
        start = time.monotonic()
        peer.call("POST", path, {})
        check(failures, "slow", time.monotonic() - start >= 0.4)
        try:
            peer.raw("POST", path, encrypt("{}"), timeout=0.2)
            failures.append("slow: answered before the client's time-out")
        except (socket.timeout, TimeoutError):
            pass

        for status in (201, 500):
            peer.set("/fault", {"path": path, "status": status})
            got, ctype, body = peer.raw("POST", path, encrypt("{}"))
            check(failures, "status %d" % status, got == status
                  and json.loads(decrypt(body.decode()))["code"] == 0)
        peer.set("/fault", {"path": path, "status": 204})
        check(failures, "status 204", peer.raw("POST", path, encrypt("{}"))[::2] == (204, b""))

        for kind in ("json", "base64", "padding"):
            peer.set("/fault", {"path": path, "malformed": kind})
            status, ctype, body = peer.raw("POST", path, encrypt("{}"))
            check(failures, kind + " status", status == 200 and ctype.startswith("text/plain"))
            try:
                text = server.decrypt(body.decode())
                outcome = "json" if json.loads(text) is not None else "?"
            except ValueError as e:
                outcome = "json" if "JSON" in str(e) or "Expecting" in str(e) else \
                    "base64" if "base64" in str(e) else "padding" if "padding" in str(e) else str(e)
            check(failures, kind, outcome == kind, outcome)
        peer.set("/fault", {"path": path, "malformed": "utf8"})
        env = peer.call("POST", path, {})
        check(failures, "utf8", env["msg"] == "\ufffd\ufffdok" and env["code"] == 0, repr(env))

        peer.set("/fault", {"path": path, "plain": True})
        status, ctype, body = peer.raw("POST", path, encrypt("{}"))
        check(failures, "plain", ctype == "application/json" and json.loads(body)["code"] == 0,
              "%s %r" % (ctype, body[:40]))
        peer.set("/fault", {"path": path, "plain": True, "malformed": "json"})
        status, ctype, body = peer.raw("POST", path, encrypt("{}"))
        check(failures, "plain not json", ctype == "application/json"
              and body == b"this is not JSON {")

        # A global fault reaches every path; a path's own keys win over it.
        peer.set("/fault", {"path": path})
        peer.set("/fault", {"path": "*", "plain": True, "status": 500})
        for p in ("/api_v2/login", "/domain/resolve"):
            status, ctype, _ = peer.raw("POST", p, encrypt("{}"))
            check(failures, "global " + p, (status, ctype) == (500, "application/json"))
        peer.set("/fault", {"path": path, "plain": False, "status": 201})
        status, ctype, _ = peer.raw("POST", path, encrypt("{}"))
        check(failures, "path over global", status == 201 and ctype.startswith("text/plain"))
        check(failures, "fault names", peer.requests()[-1]["faults"] == ["status"],
              repr(peer.requests()[-1]))
        peer.set("/fault", {"path": "*"})
        peer.set("/fault", {"path": path})
        check(failures, "cleared", peer.call("POST", path, {})["code"] == 0)
        peer.set("/fault", {"path": "*", "down": True, "times": 1})
        check(failures, "global down", expect_closed(peer, "/api_v2/node_list_chain_style"))
        check(failures, "global once", peer.call("POST", path, {})["code"] == 0)
    finally:
        peer.stop()


@case
def certificates(failures):
    """The self-signed certificate fails the CA check, is recorded as a
    failed handshake, and its DER has the MD5 that make-certs and /info
    give; a required client certificate is checked and recorded."""
    peer = Peer("--finger", CERT_MD5["selfsigned_md5"], cert="selfsigned")
    try:
        try:
            peer.call("POST", "/api_v2/user_info", {})
            failures.append("self-signed accepted by the CA check")
        except ssl.SSLCertVerificationError:
            pass
        time.sleep(0.2)
        info = peer.control("/info")[1]
        check(failures, "tls failure", len(info["tls_failures"]) == 1, repr(info))
        loose = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        loose.check_hostname = False
        loose.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", peer.port)) as raw:
            with loose.wrap_socket(raw) as tls:
                der = tls.getpeercert(binary_form=True)
        md5 = hashlib.md5(der).hexdigest()
        check(failures, "md5", md5 == info["cert_md5"] == CERT_MD5["selfsigned_md5"],
              "%s %r %r" % (md5, info, CERT_MD5))
        env = peer.call("POST", "/api_v2/login", {}, ctx=loose)
        check(failures, "pins in login", env["data"]["finger"] == [md5], repr(env)[:200])
    finally:
        peer.stop()
    peer = Peer("--client-ca", os.path.join(CERTS, "ca.pem"))
    try:
        try:
            peer.call("POST", "/api_v2/user_info", {})
            failures.append("call without a client certificate answered")
        except (ssl.SSLError, ConnectionError, http.client.RemoteDisconnected):
            pass
        ctx = ssl.create_default_context(cafile=os.path.join(CERTS, "ca.pem"))
        ctx.load_cert_chain(os.path.join(CERTS, "client.pem"), os.path.join(CERTS, "client.key"))
        check(failures, "client cert", peer.call("POST", "/api_v2/user_info", {}, ctx=ctx)
              ["code"] == 0)
        check(failures, "client cn", [r["client_cert"] for r in peer.requests()]
              == ["test-client"], repr(peer.requests()))
    finally:
        peer.stop()


@case
def start_up(failures):
    """Only loopback; --config, --ready-file, --record-file, --key-hex."""
    for listen in ("0.0.0.0", "::1", "127.0.0.2"):
        p = subprocess.run([sys.executable, SERVER, "--listen", listen, "--cert",
                            os.path.join(CERTS, "server.pem"), "--key",
                            os.path.join(CERTS, "server.key")], capture_output=True, timeout=30)
        check(failures, "listen " + listen, p.returncode == 2 and b"refusing" in p.stderr)
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "config.json")
        with open(config, "w") as f:
            json.dump({"answers": [{"path": "/api_v2/login", "code": 1018, "msg": "limit"}],
                       "faults": [{"path": "/api_v2/user_info", "plain": True}],
                       "hosts": ["https://127.0.0.1:9"]}, f)
        other = "11" * 32
        peer = Peer("--config", config, "--ready-file", os.path.join(d, "ready"),
                    "--record-file", os.path.join(d, "records"), "--key-hex", other)
        try:
            with open(os.path.join(d, "ready")) as f:
                check(failures, "ready file", f.read() == "%d %d\n" % (peer.port,
                                                                      peer.control_port))
            key = bytes.fromhex(other)
            status, _, body = peer.raw("POST", "/api_v2/login", encrypt("{}", key))
            check(failures, "config answer", json.loads(decrypt(body.decode(), key))
                  == {"code": 1018, "msg": "limit"})
            status, ctype, body = peer.raw("POST", "/api_v2/user_info", encrypt("{}", key))
            check(failures, "config fault", ctype == "application/json")
            status, _, body = peer.raw("POST", "/domain/resolve", encrypt("{}", key))
            check(failures, "config hosts", json.loads(decrypt(body.decode(), key))["data"]
                  == ["https://127.0.0.1:9"])
            status, _, _ = peer.raw("POST", "/api_v2/user_info", encrypt("{}"))
            check(failures, "default key refused", status == 400)
            with open(os.path.join(d, "records")) as f:
                lines = [json.loads(x) for x in f.read().splitlines()]
            check(failures, "record file", [r["path"] for r in lines] ==
                  ["/api_v2/login", "/api_v2/user_info", "/domain/resolve", "/api_v2/user_info"]
                  and lines == peer.requests())
        finally:
            peer.stop()


def main():
    global CERTS, CERT_MD5
    with tempfile.TemporaryDirectory() as d:
        CERTS = d
        out = subprocess.run([sys.executable, SERVER, "make-certs", d], capture_output=True,
                             text=True, check=True).stdout
        CERT_MD5 = json.loads(out)
        failures = []
        for group in (cipher, endpoints, answers, faults, certificates, start_up, orders):
            failures += group()
    for f in failures:
        print("FAIL", f)
    print("backend api self-test:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
