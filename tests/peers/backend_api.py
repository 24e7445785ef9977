#!/usr/bin/python3
"""Backend API test server: the subscription backend that the UI signs in
to, over HTTPS on loopback, with encrypted bodies, canned records for every
endpoint, and switches that make it fail the ways a real host fails.

    backend_api.py --cert PEM --key PEM [--port N] [--control-port N]
                   [--listen 127.0.0.1] [--key-hex HEX64] [--client-ca PEM]
                   [--hosts URL ...] [--finger HEX ...] [--config FILE]
                   [--ready-file FILE] [--record-file FILE]
    backend_api.py make-certs DIR
    backend_api.py defaults

Serving: HTTPS (HTTP/1.1, ALPN "http/1.1") on --listen, which must be
127.0.0.1 (any other address is refused with exit status 2), port --port
(0, the default, picks a free one). With --client-ca the server asks for a
client certificate and refuses a connection without one that this CA signed.

Bodies: every request body is the payload cipher text: standard base64 (with
"=" padding, no line breaks) of AES-256-CBC, all-zero IV, PKCS#7, of the UTF-8
bytes of a JSON text, under the 32-byte key --key-hex (64 hex digits; the
build's default key when absent). A body that is not such a text is recorded
with "error" and answered 400. Every answer is the envelope
{"code": C, "msg": M, "data": D} as a JSON text, encrypted the same way and
sent as the body with content type "text/plain; charset=utf-8", so the
client decrypts it. Paths and methods are those of the endpoint table below;
another method on a known path is answered 405, an unknown path 404 (both
as plain text). Every request is recorded, whatever its answer.

Default answers: code 0, msg "ok" and a valid record (print them with
`backend_api.py defaults`). The ticket list holds an open and a closed
ticket; a ticket's messages come from both sides (the user's are sent to the
support account "admin_api", the support side's come from it); one of the
announcements has a null sort key. "/api_v2/order_info" echoes the request's "oid"
as the "id" of its record. Every checkout and renewal mints a new order id
("ord-1001", "ord-1002", ...) whose payment link ("param") is the standard
base64 of "https://127.0.0.1:PORT/pay/ORDER" with platform "stripe"; the
status "/api_v2/order_info" answers for an order is "pending" until /order
sets another. "/domain/resolve" answers data = the host list
(--hosts, repeatable; default the server's own "https://127.0.0.1:PORT").
The login records carry "finger" = the --finger values (repeatable; default
none), the certificate pins a client takes from a login.

Ready: prints "backend-api ready 127.0.0.1:PORT control 127.0.0.1:CPORT" on
stdout (flushed) and, with --ready-file, writes "PORT CPORT\\n" to that file
(atomically). Log lines on stderr: "request N METHOD PATH -> STATUS [faults]",
"tls failure: REASON", "control: ...". SIGTERM ends it.

Control: plain HTTP on 127.0.0.1:--control-port (0 picks one). Every POST
takes a JSON object and answers 200 {"ok": true, ...} or 400 {"error": TEXT}.

  POST /answer   set what a path answers (replaces an earlier answer of it):
      {"path": P, "code": C, "msg": M, "data": D}   the envelope holds exactly
                 the keys given among code, msg and data ({"path": P,
                 "code": 1006, "msg": "wrong"} sends no "data" key);
      {"path": P, "envelope": ANY}    ANY (any JSON value) as the JSON text;
      {"path": P, "text": T}          T encrypted as it is (need not be JSON);
      {"path": P, "body": B}          B sent as the body as it is, no cipher.
      Optional in each: "content_type": the answer's content type;
      "times": N, the answer applies to the next N requests of the path and
      then the default returns. {"path": P, "reset": true} restores the
      default (and drops a sequence). A path outside the table becomes an
      endpoint that takes POST and PUT.
      {"path": P, "sequence": [A, ...]}   answers consumed in order, one a
                 request, ahead of any other answer of the path ("fails,
                 then succeeds"); each A is an answer body as above without
                 "path" and "times", or {"fault": F} to meet that request
                 with the faults F (the keys of /fault). When it is used up
                 the path answers as before.
  POST /fault    set the faults of a path, or of every path with "path": "*"
      (a path's own faults are used over the global ones, key by key):
      {"path": P, "down": true, "slow": MS, "status": S,
       "malformed": "json"|"base64"|"padding"|"utf8", "plain": true,
       "times": N}
        down       read the request, then close the TCP connection without
                   an answer (no TLS close_notify);
        slow       wait MS milliseconds before answering (or closing);
        status     answer with HTTP status S (200-599) and the usual body
                   (204 and 304 without one);
        malformed  json: the body decrypts to text that is not JSON;
                   base64: the body is not base64 at all;
                   padding: valid base64 of one block whose padding is bad;
                   utf8: the usual envelope, but its "msg" holds the bytes
                   FF FE (not UTF-8) before "ok";
        plain      the envelope as plain JSON with content type
                   "application/json" (with malformed=json: plain non-JSON
                   under that type);
        times      the faults apply to the next N requests they reach (a
                   known path, its method, a body that decrypts), then
                   they are removed.
      Only the keys given are set; a path's "down": false or "plain": false
      overrides a global true. {"path": P} alone removes that scope's
      faults.
  POST /user     {"role": N, "agent": B} (either or both): the user record
                 of every answer that holds one (the login records'
                 "user_info", "/api_v2/user_info" and the others answering a
                 user) takes these values from now on; {} restores the
                 default user. Roles 1-5.
  POST /order    {"oid": O, "status": S}: what "/api_v2/order_info" answers
                 for order O from now on (any text: "successed", "canceled",
                 "expired", "failed" or one the client does not know).
  POST /hosts    {"hosts": ANY}: the resolver's data (normally a list of
                 base URLs; any JSON value is sent as given).
  POST /lines    {"share_node": [...], "special_node": [...], "quick_node":
                 N}: the node list served from now on (an /answer of the
                 path still comes first), with each record's "settings"
                 given as the plain outbound settings and served sealed as
                 the service reads them: "enc://" + the payload cipher of the
                 text under the account's secret (the login records'
                 "secret", 32 bytes) as the key.
  GET /requests  the recorded requests, oldest first, as a JSON list of
                 {"seq", "method", "path", "query", "content_type",
                  "body_text", "body", "error", "faults", "status",
                  "client_cert"}: body_text is the decrypted text (null when
                 the request had no body or it did not decrypt), body its
                 JSON value (null when absent or not JSON), error why the
                 body was refused (or null), faults the names of the faults
                 applied, status the HTTP status answered (null for down),
                 client_cert the CN of the client certificate (or null).
  POST /clear    forget the recorded requests ({"ok": true, "cleared": N}).
  POST /reset    back to the start: answers, faults, hosts, records and
                 tls_failures.
  GET /info      {"port", "control_port", "cert_md5", "cert_sha256",
                  "tls_failures": [TEXT, ...]}: cert_md5 is the lower-case
                 hex MD5 of the served certificate's DER bytes (the client's
                 pin form); tls_failures the handshakes that failed.

--config FILE loads {"answers": [/answer bodies], "faults": [/fault
bodies], "hosts": ANY} at start. backend_screens.json beside this file is
such a file for looking at the line list: node types out of alphabetical
order, lower-case country codes (flags), features, dedicated lines near
expiry and under repair. --record-file FILE appends each recorded
request as one JSON line (the /requests element) as it is answered.

make-certs DIR (openssl CLI): ca.pem/ca.key (a test CA), server.pem/
server.key (signed by it, subjectAltName DNS:localhost, IP:127.0.0.1,
IP:::1, serverAuth), client.pem/client.key (signed by it, CN test-client,
clientAuth), selfsigned.pem/selfsigned.key (self-signed leaf, CN localhost,
same names, CA:FALSE; for the certificate-pin path). Prints
{"server_md5": HEX, "selfsigned_md5": HEX} (MD5 of each DER) on stdout.

Endpoints (method, path):
  POST /api_v2/login
  POST /api_v2/user_create
  POST /api_v2/user_login
  POST /api_v2/user_regist
  POST /domain/resolve
  POST /api_v2/settings/site
  POST /api_v2/user_info
  POST /api_v2/node_list_chain_style
  PUT  /api_v2/update_special_name
  POST /api_v2/package_list
  POST /api_v2/checkout
  POST /api_v2/speical_node_renew
  POST /api_v2/order_info
  POST /api_v2/order_list
  POST /api_v2/coupons_list
  PUT  /api_v2/coupons
  POST /api_v2/user_bind_email
  PUT  /api_v2/user_email
  PUT  /api_v2/nick_name
  PUT  /api_v2/user_password
  POST /api_v2/account_cancle
  POST /api_v2/announcements
  POST /api_v2/agent_detail
  POST /api_v2/list_order
  POST /api_v2/create_ticket
  POST /api_v2/info_order
  POST /api_v2/order_message
  PUT  /api_v2/update_order
  POST /api/client/flow/up      the service's traffic report
  POST /api/client/log          the service's trace report

The traffic report lowers the reporting user's allowance, which starts at
the default user's flow and pflow: the reported "flow" (K) comes off flow
first, then off pflow (neither goes below 0), and the answer's data is
{"uid", "flow", "pflow"} after it, so the service's Sync shows a decrease.
The trace report answers data {}.
"""

import argparse
import base64
import binascii
import copy
import hashlib
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DEFAULT_KEY_HEX = "4801ae4fc337991284c8096d5d732694fb2d0a1dbae7056f90479478cff0ca0b"
LISTEN = "127.0.0.1"
ZERO_IV = bytes(16)


# ------------------------------------------------------------ payload cipher

class PayloadCipher:
    """AES-256-CBC with the all-zero IV and PKCS#7, base64 outside."""

    def __init__(self, key):
        if len(key) != 32:
            raise ValueError("the payload key has 32 bytes")
        self.key = key

    def encrypt_bytes(self, data):
        padder = sym_padding.PKCS7(128).padder()
        padded = padder.update(data) + padder.finalize()
        enc = Cipher(algorithms.AES(self.key), modes.CBC(ZERO_IV)).encryptor()
        return base64.b64encode(enc.update(padded) + enc.finalize()).decode("ascii")

    def encrypt(self, text):
        return self.encrypt_bytes(text.encode("utf-8"))

    def decrypt_bytes(self, text):
        """Raises ValueError for text that is not base64, a length that is
        not whole blocks, or bad padding."""
        try:
            raw = base64.b64decode(text, validate=True)
        except (binascii.Error, ValueError) as e:
            raise ValueError("not base64: %s" % e)
        if not raw or len(raw) % 16:
            raise ValueError("ciphertext of %d bytes is not whole blocks" % len(raw))
        dec = Cipher(algorithms.AES(self.key), modes.CBC(ZERO_IV)).decryptor()
        padded = dec.update(raw) + dec.finalize()
        unpadder = sym_padding.PKCS7(128).unpadder()
        try:
            return unpadder.update(padded) + unpadder.finalize()
        except ValueError:
            raise ValueError("bad padding")

    def decrypt(self, text):
        return self.decrypt_bytes(text).decode("utf-8", errors="replace")

    def bad_padding_block(self):
        """One block that decrypts to sixteen zero bytes: padding byte 0."""
        enc = Cipher(algorithms.AES(self.key), modes.CBC(ZERO_IV)).encryptor()
        return base64.b64encode(enc.update(bytes(16)) + enc.finalize()).decode("ascii")


# ------------------------------------------------------------ default records

USER = {
    "uid": 10001, "user_name": "user@example.test", "nick_name": "tester",
    "email": "user@example.test", "inviter": "INV10001", "token": "token-10001",
    "role": 2, "money": 0, "flow": 10240000, "pflow": 1024000, "time": 30, "agent": False,
}

# 32 characters: the service uses the secret as a 256-bit key.
SECRET = "secret-0123456789abcdef-10001-xy"

LOGIN = {"version": "1", "secret": SECRET, "user_info": USER, "finger": []}

NODES = {
    "share_node": [
        {"id": 1, "node_name": "Tokyo 1", "country": "JP", "nodetype": "Asia",
         "settings": "settings-of-node-1", "ratelimit": 100, "bandwidth": 1000, "bear": 1,
         "feature": "fast,streaming"},
        {"id": 2, "node_name": "Osaka 1", "country": "JP", "nodetype": "Asia",
         "settings": "settings-of-node-2", "bandwidth": 500, "bear": 0, "feature": ""},
        {"id": 3, "node_name": "Frankfurt 1", "country": "DE", "nodetype": "Europe",
         "settings": "settings-of-node-3", "ratelimit": None, "bandwidth": 800, "bear": 2},
    ],
    "special_node": [
        {"id": 7, "package_name": "Dedicated US", "country": "US", "addr": "127.0.0.7",
         "settings": "settings-of-line-7", "ratelimit": 50, "bandwidth": 200, "status": 1,
         "remain": 30, "node_name": "my line"},
    ],
    "quick_node": 1,
}

SITE = {
    "sys": {"email": "support@example.test", "telegram": "@tarnix_test",
            "web_side": "https://127.0.0.1/"},
    "control": {"special_node_null_notice": False, "ios_pay": True, "risk_notify": False},
    "backup": [],
    "acl": {"url": "", "md5": ""},
    "dns": {"secure": "doh://127.0.0.1:443#localhost", "bare": "127.0.0.1"},
}

def vip(id_, name, period, flow, price, tag, features):
    return {"id": id_, "package_name": name, "node_count": 20, "device_limit": 3,
            "period": period, "flow": flow, "price": price, "tag": tag, "features": features}


# A month, a quarter, a year and a period of 45 days (which the store shows
# in no group); prices with fractions of the currency.
PACKAGES = {
    "vip_info": [
        vip(11, "VIP Month", 30, 102400000, 999, "hot", ["fast", "**4K** streaming"]),
        vip(12, "VIP Quarter", 90, 307200000, 2990, "", ["fast", "streaming", "**best** value"]),
        vip(13, "VIP Year", 365, 1228800000, 19900, "", ["fast"]),
        vip(14, "VIP 45 days", 45, 153600000, 1999, "", []),
    ],
    "flow_info": [
        {"flow": 10240000, "id": 21, "package_name": "10 G", "price": 299, "tag": "",
         "features": []},
        {"flow": 1023999, "id": 22, "package_name": "1 G", "price": 19990, "tag": "",
         "features": ["**fast** top-up"]},
    ],
    "special_info": [
        {"id": 31, "package_name": "Dedicated JP", "country": "JP", "bandwidth": 100,
         "flow": 0, "price": 2999, "stock": 5, "device_limit": 1, "tag": "new",
         "features": ["dedicated"]},
    ],
}

CHECKOUT = {"param": base64.b64encode(b"https://127.0.0.1/pay/ord-1001").decode("ascii"),
            "oid": "ord-1001", "platform": "stripe", "referer": ""}

ORDER_STATUS = {"id": "ord-1001", "status": "pending"}

# Dates in UTC with a "Z", and one that does not parse.
PURCHASES = [
    {"id": 1, "uid": 10001, "created_at": "2026-01-02T23:30:00Z", "money": 1999,
     "package_name": "VIP Month", "status": "successed"},
    {"id": 2, "uid": 10001, "created_at": "last spring", "money": 19990,
     "package_name": "Dedicated JP", "status": "successed"},
]

# Open, used ("close") and expired ("over"); one worth money.
COUPONS = [
    {"id": 41, "name": "Welcome", "flow": 1024000, "money": 0, "status": "open", "time": 7,
     "validity": "2026-12-31T23:30:00Z"},
    {"id": 42, "name": "Spent", "flow": 512000, "money": 0, "status": "close", "time": 7,
     "validity": "2026-06-30"},
    {"id": 43, "name": "Cash back", "flow": 0, "money": 1050, "status": "open", "time": 0,
     "validity": "soon"},
    {"id": 44, "name": "Old", "flow": 512000, "money": 0, "status": "over", "time": 3,
     "validity": "2025-06-30"},
]

ANNOUNCEMENTS = [
    {"id": 51, "title": "Welcome", "content": "Hello from the test backend.",
     "created_at": "2026-01-01 00:00:00", "sort": 1},
    {"id": 52, "title": "Unsorted", "content": "An announcement without a sort key.",
     "created_at": "2026-01-02 00:00:00", "sort": None},
]

AGENT = {
    "over_view": {"uid": 10001, "slave_count": 2, "vip_count": 1, "pending_money": 100,
                  "scale": 10, "settle_type": 1},
    "today": {"new_slave": 1, "order": 1, "money": 100},
    "month": {"new_slave": 2, "order": 3, "money": 300},
    "reports": [
        {"id": 1, "uid": 10001, "record_date": "2026-01-01", "new_slave": 1, "total_slave": 2,
         "money": 100, "settle": False},
    ],
}

# The support side's account: the user's messages are sent to it, and its
# answers come from it.
SUPPORT = "admin_api"

TICKETS = [
    {"id": 61, "created_at": "2026-01-01 10:00:00", "title": "Cannot connect",
     "form_data": "The line does not start.", "status": "Waiting"},
    {"id": 60, "created_at": "2025-12-20T08:30:00Z", "title": "Recharge issue",
     "form_data": "Paid twice.", "status": "Closed"},
]

MESSAGES = [
    {"created_at": "2026-01-01 10:00:00", "send_user_nick_name": "tester",
     "rev_user_nick_name": SUPPORT, "content": "The line does not start."},
    {"created_at": "2026-01-01 11:00:00", "send_user_nick_name": SUPPORT,
     "rev_user_nick_name": "tester", "content": "Please try again."},
]

TICKET_INFO = {"w_id": 61, "create_date": "2026-01-01 10:00:00", "status": "Waiting",
               "title": "Cannot connect", "form_date": MESSAGES}

EMPTY = {}

RESOLVE = "/domain/resolve"
PAYMENTS = ("/api_v2/checkout", "/api_v2/speical_node_renew")
ORDER_INFO = "/api_v2/order_info"
NODE_LIST = "/api_v2/node_list_chain_style"
FLOW_REPORT = "/api/client/flow/up"
TRACE_REPORT = "/api/client/log"

# path -> (method, default data)
ENDPOINTS = {
    "/api_v2/login": ("POST", LOGIN),
    "/api_v2/user_create": ("POST", LOGIN),
    "/api_v2/user_login": ("POST", LOGIN),
    "/api_v2/user_regist": ("POST", LOGIN),
    RESOLVE: ("POST", None),  # the host list
    "/api_v2/settings/site": ("POST", SITE),
    "/api_v2/user_info": ("POST", USER),
    "/api_v2/node_list_chain_style": ("POST", NODES),
    "/api_v2/update_special_name": ("PUT", EMPTY),
    "/api_v2/package_list": ("POST", PACKAGES),
    "/api_v2/checkout": ("POST", CHECKOUT),
    "/api_v2/speical_node_renew": ("POST", CHECKOUT),
    "/api_v2/order_info": ("POST", ORDER_STATUS),
    "/api_v2/order_list": ("POST", PURCHASES),
    "/api_v2/coupons_list": ("POST", COUPONS),
    "/api_v2/coupons": ("PUT", USER),
    "/api_v2/user_bind_email": ("POST", USER),
    "/api_v2/user_email": ("PUT", EMPTY),
    "/api_v2/nick_name": ("PUT", EMPTY),
    "/api_v2/user_password": ("PUT", USER),
    "/api_v2/account_cancle": ("POST", EMPTY),
    "/api_v2/announcements": ("POST", ANNOUNCEMENTS),
    "/api_v2/agent_detail": ("POST", AGENT),
    "/api_v2/list_order": ("POST", TICKETS),
    "/api_v2/create_ticket": ("POST", {"wid": 62}),
    "/api_v2/info_order": ("POST", TICKET_INFO),
    "/api_v2/order_message": ("POST", MESSAGES),
    "/api_v2/update_order": ("PUT", EMPTY),
    FLOW_REPORT: ("POST", None),  # the user's allowance after the report
    TRACE_REPORT: ("POST", EMPTY),
}

FAULT_KEYS = ("down", "slow", "status", "malformed", "plain")
MALFORMED = ("json", "base64", "padding", "utf8")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ------------------------------------------------------------ state

class BadControl(Exception):
    pass


class State:
    def __init__(self, cipher, default_hosts, record_file):
        self.cipher = cipher
        self.default_hosts = default_hosts
        self.record_file = record_file
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.answers = {}  # path -> answer dict (with "times" left, or None)
            self.sequences = {}  # path -> answers and faults still to use, in order
            self.faults = {}  # path or "*" -> fault dict
            self.hosts = copy.deepcopy(self.default_hosts)
            self.requests = []
            self.tls_failures = []
            self.seq = 0
            self.allowances = {}  # uid -> [flow, pflow] left, in K
            self.lines = None  # the node list set with /lines (settings sealed)
            self.user = {}  # the fields /user set on every user record served
            self.orders = {}  # oid -> status set with /order
            self.last_order = 1000

    # -- control

    def set_answer(self, ask):
        path = ask.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            raise BadControl("answer needs a \"path\" starting with /")
        if ask.get("reset"):
            with self.lock:
                self.answers.pop(path, None)
                self.sequences.pop(path, None)
            return
        if "sequence" in ask:
            steps = ask["sequence"]
            if not isinstance(steps, list) or not steps:
                raise BadControl("\"sequence\" is a list of answers")
            parsed = [self._sequence_step(step) for step in steps]
            with self.lock:
                self.sequences[path] = parsed
            return
        answer = self._answer_of(ask)
        answer["times"] = self._times(ask)
        with self.lock:
            self.answers[path] = answer

    def _sequence_step(self, step):
        if not isinstance(step, dict) or "path" in step or "times" in step:
            raise BadControl("a sequence step is an answer without \"path\" and \"times\"")
        if "fault" in step:
            fault = step["fault"]
            if len(step) != 1 or not isinstance(fault, dict):
                raise BadControl("a fault step is {\"fault\": {...}} alone")
            return {"fault": self._fault_of(dict(fault, path="/"))}
        return {"answer": self._answer_of(step)}

    def _answer_of(self, ask):
        forms = [k for k in ("envelope", "text", "body") if k in ask]
        envelope_keys = [k for k in ("code", "msg", "data") if k in ask]
        if len(forms) + (1 if envelope_keys else 0) != 1:
            raise BadControl("answer takes one of code/msg/data, envelope, text or body")
        if "text" in ask and not isinstance(ask["text"], str):
            raise BadControl("\"text\" is a string")
        if "body" in ask and not isinstance(ask["body"], str):
            raise BadControl("\"body\" is a string")
        answer = {k: ask[k] for k in forms}
        if envelope_keys:
            answer["envelope"] = {k: ask[k] for k in envelope_keys}
        if "content_type" in ask:
            answer["content_type"] = str(ask["content_type"])
        return answer

    def set_fault(self, ask):
        path = ask.get("path")
        if not isinstance(path, str) or not (path == "*" or path.startswith("/")):
            raise BadControl("fault needs a \"path\": \"*\" or one starting with /")
        fault = self._fault_of(ask)
        fault["times"] = self._times(ask)
        with self.lock:
            if len(fault) == 1:
                self.faults.pop(path, None)
            else:
                self.faults[path] = fault

    def _fault_of(self, ask):
        fault = {}
        for key in FAULT_KEYS:
            if key not in ask:
                continue
            value = ask[key]
            if key in ("down", "plain"):
                if not isinstance(value, bool):
                    raise BadControl("\"%s\" is true or false" % key)
                fault[key] = value
            elif key == "slow":
                if not isinstance(value, (int, float)) or isinstance(value, bool) or value < 0:
                    raise BadControl("\"slow\" is a number of milliseconds")
                fault[key] = value
            elif key == "status":
                if not isinstance(value, int) or isinstance(value, bool) or not 200 <= value <= 599:
                    raise BadControl("\"status\" is an HTTP status 200-599")
                fault[key] = value
            elif key == "malformed":
                if value not in MALFORMED:
                    raise BadControl("\"malformed\" is one of %s" % ", ".join(MALFORMED))
                fault[key] = value
        unknown = set(ask) - set(FAULT_KEYS) - {"path", "times"}
        if unknown:
            raise BadControl("unknown fault keys: %s" % ", ".join(sorted(unknown)))
        return fault

    def set_lines(self, ask):
        sealer = PayloadCipher(SECRET.encode("utf-8"))
        served = {"share_node": [], "special_node": [], "quick_node": ask.get("quick_node", -1)}
        for kind in ("share_node", "special_node"):
            records = ask.get(kind, [])
            if not isinstance(records, list):
                raise BadControl("\"%s\" is a list of records" % kind)
            for record in records:
                if not isinstance(record, dict) or not isinstance(record.get("settings"), str):
                    raise BadControl("each line is a record with the plain \"settings\" text")
                sealed = dict(record)
                sealed["settings"] = "enc://" + sealer.encrypt(record["settings"])
                served[kind].append(sealed)
        with self.lock:
            self.lines = served

    def set_user(self, ask):
        unknown = set(ask) - {"role", "agent"}
        if unknown:
            raise BadControl("unknown user keys: %s" % ", ".join(sorted(unknown)))
        role = ask.get("role", 1)
        if not isinstance(role, int) or isinstance(role, bool) or not 1 <= role <= 5:
            raise BadControl("\"role\" is a role of 1 to 5")
        if not isinstance(ask.get("agent", False), bool):
            raise BadControl("\"agent\" is true or false")
        with self.lock:
            self.user = dict(ask)

    def set_order(self, ask):
        oid, status = ask.get("oid"), ask.get("status")
        if not isinstance(oid, str) or not isinstance(status, str):
            raise BadControl("order needs the texts \"oid\" and \"status\"")
        with self.lock:
            self.orders[oid] = status

    def mint_order(self, port):
        with self.lock:
            self.last_order += 1
            oid = "ord-%d" % self.last_order
        link = "https://127.0.0.1:%d/pay/%s" % (port, oid)
        return {"param": base64.b64encode(link.encode("ascii")).decode("ascii"), "oid": oid,
                "platform": "stripe", "referer": ""}

    def order_status(self, oid):
        with self.lock:
            return self.orders.get(oid, "pending")

    def set_hosts(self, ask):
        if "hosts" not in ask:
            raise BadControl("hosts needs \"hosts\"")
        with self.lock:
            self.hosts = ask["hosts"]

    @staticmethod
    def _times(ask):
        times = ask.get("times")
        if times is None:
            return None
        if not isinstance(times, int) or isinstance(times, bool) or times < 1:
            raise BadControl("\"times\" is a count of at least 1")
        return times

    # -- serving

    def take(self, path):
        """The answer and the merged faults for one request of path; counts
        down their "times"."""
        with self.lock:
            step = None
            if self.sequences.get(path):
                step = self.sequences[path].pop(0)
                if not self.sequences[path]:
                    del self.sequences[path]
            answer = self.answers.get(path)
            if step is not None:
                answer = step.get("answer")
            elif answer is not None:
                answer = dict(answer)
                self._use(self.answers, path)
            faults = {}
            for scope in ("*", path):
                fault = self.faults.get(scope)
                if fault is not None:
                    faults.update({k: v for k, v in fault.items() if k != "times"})
                    self._use(self.faults, scope)
            if step is not None and "fault" in step:
                faults.update(step["fault"])
            return answer, faults, copy.deepcopy(self.hosts)

    @staticmethod
    def _use(table, key):
        entry = table[key]
        if entry["times"] is not None:
            entry["times"] -= 1
            if entry["times"] == 0:
                del table[key]

    def report_flow(self, body):
        """The allowance of the body's uid after its reported use."""
        body = body if isinstance(body, dict) else {}
        uid = body.get("uid", USER["uid"])
        used = body.get("flow", 0)
        if not isinstance(used, int) or isinstance(used, bool) or used < 0:
            used = 0
        with self.lock:
            left = self.allowances.setdefault(uid, [USER["flow"], USER["pflow"]])
            from_flow = min(used, left[0])
            left[0] -= from_flow
            left[1] = max(left[1] - (used - from_flow), 0)
            return {"uid": uid, "flow": left[0], "pflow": left[1]}

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.requests.append(entry)
            if self.record_file:
                with open(self.record_file, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            return self.seq

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.requests)

    def clear(self):
        with self.lock:
            n = len(self.requests)
            self.requests = []
            return n


# ------------------------------------------------------------ API server

class ApiServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, context, state):
        self.context = context
        self.state = state
        super().__init__(addr, ApiHandler)

    def handle_error(self, request, client_address):
        # A client that went away mid-answer (a time-out on its side) is
        # part of the tests, not a server fault: one line, no traceback.
        log("connection error:", repr(sys.exc_info()[1]))

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread, so a client that
        # stalls in it holds up nothing else.
        request.settimeout(15)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            reason = getattr(e, "reason", None) or str(e)
            with self.state.lock:
                self.state.tls_failures.append(str(reason))
            log("tls failure:", reason)
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "backend-api"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        self.handle_api()

    do_PUT = do_GET = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_POST

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def client_cn(self):
        cert = self.request.getpeercert()
        if not cert:
            return None
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return None

    def handle_api(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        raw = self.read_body()
        entry = {"seq": 0, "method": self.command, "path": path, "query": url.query,
                 "content_type": self.headers.get("Content-Type"), "body_text": None,
                 "body": None, "error": None, "faults": [], "status": None,
                 "client_cert": self.client_cn()}
        if raw:
            try:
                entry["body_text"] = state.cipher.decrypt(raw.decode("ascii"))
            except (UnicodeDecodeError, ValueError) as e:
                entry["error"] = "body does not decrypt: %s" % e
            if entry["body_text"] is not None:
                try:
                    entry["body"] = json.loads(entry["body_text"])
                except ValueError:
                    entry["error"] = "body is not JSON"

        with state.lock:
            known = path in ENDPOINTS or path in state.answers
        if not known:
            return self.finish_plain(entry, 404, "no such endpoint\n")
        method = ENDPOINTS[path][0] if path in ENDPOINTS else None
        allowed = (method,) if method else ("POST", "PUT")
        if self.command not in allowed:
            return self.finish_plain(entry, 405, "method not allowed\n",
                                     [("Allow", ", ".join(allowed))])
        if entry["error"]:
            return self.finish_plain(entry, 400, entry["error"] + "\n")

        answer, faults, hosts = state.take(path)
        entry["faults"] = sorted(k for k, v in faults.items() if v is not False)
        if "slow" in faults:
            time.sleep(faults["slow"] / 1000.0)
        if faults.get("down"):
            self.record(entry)
            self.close_connection = True
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return

        body, content_type = self.build_answer(path, entry["body"], answer, faults, hosts)
        status = faults.get("status", 200)
        self.send(entry, status, body, content_type)

    def build_answer(self, path, request_body, answer, faults, hosts):
        cipher = self.server.state.cipher
        plain = faults.get("plain", False)
        if answer is not None and "body" in answer:
            return (answer["body"].encode("utf-8"),
                    answer.get("content_type", "text/plain; charset=utf-8"))
        if answer is not None and "text" in answer:
            text = answer["text"]
        else:
            if answer is not None:
                envelope = answer["envelope"]
            elif path == NODE_LIST and self.server.state.lines is not None:
                envelope = {"code": 0, "msg": "ok", "data": copy.deepcopy(self.server.state.lines)}
            elif path == FLOW_REPORT:
                envelope = {"code": 0, "msg": "ok",
                            "data": self.server.state.report_flow(request_body)}
            elif path in PAYMENTS:
                envelope = {"code": 0, "msg": "ok",
                            "data": self.server.state.mint_order(self.server.server_address[1])}
            else:
                data = default_data(path, request_body, hosts, self.server.state.user)
                if path == ORDER_INFO:
                    data["status"] = self.server.state.order_status(data["id"])
                envelope = {"code": 0, "msg": "ok", "data": data}
            text = json.dumps(envelope, ensure_ascii=False)
        malformed = faults.get("malformed")
        if malformed == "json":
            text = "this is not JSON {"
        content_type = "application/json" if plain else "text/plain; charset=utf-8"
        if answer is not None and "content_type" in answer:
            content_type = answer["content_type"]
        if malformed == "base64":
            return b"%%% not base64 %%%", content_type
        if malformed == "padding":
            return cipher.bad_padding_block().encode("ascii"), content_type
        data = text.encode("utf-8")
        if malformed == "utf8" and isinstance(envelope_of(text), dict):
            env = envelope_of(text)
            env["msg"] = "@@MSG@@"
            data = json.dumps(env, ensure_ascii=False).encode("utf-8").replace(
                b"@@MSG@@", b"\xff\xfeok")
        if plain:
            return data, content_type
        return cipher.encrypt_bytes(data).encode("ascii"), content_type

    def finish_plain(self, entry, status, text, headers=()):
        self.send(entry, status, text.encode("utf-8"), "text/plain; charset=utf-8", headers)

    def send(self, entry, status, body, content_type, headers=()):
        entry["status"] = status
        self.record(entry)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status in (204, 304):
            body = b""
        else:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def record(self, entry):
        seq = self.server.state.record(entry)
        log("request %d %s %s -> %s%s" % (
            seq, entry["method"], entry["path"],
            entry["status"] if entry["status"] is not None else "closed",
            (" [" + ",".join(entry["faults"]) + "]") if entry["faults"] else ""))


def envelope_of(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def default_data(path, request_body, hosts, user=None):
    if path == RESOLVE:
        return hosts
    if path not in ENDPOINTS:
        return {}
    data = copy.deepcopy(ENDPOINTS[path][1])
    if user and ENDPOINTS[path][1] is USER:
        data.update(user)
    elif user and ENDPOINTS[path][1] is LOGIN:
        data["user_info"].update(user)
    if path == "/api_v2/order_info" and isinstance(request_body, dict) \
            and isinstance(request_body.get("oid"), str):
        data["id"] = request_body["oid"]
    return data


# ------------------------------------------------------------ control server

class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, value):
        body = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        state = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        if path == "/requests":
            return self.reply(200, state.snapshot())
        if path == "/info":
            with state.lock:
                failures = list(state.tls_failures)
            info = dict(self.server.info)
            info["tls_failures"] = failures
            return self.reply(200, info)
        self.reply(404, {"error": "no such control path"})

    def do_POST(self):
        state = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            ask = json.loads(raw) if raw.strip() else {}
        except ValueError:
            return self.reply(400, {"error": "the body is not JSON"})
        if not isinstance(ask, dict):
            return self.reply(400, {"error": "the body is a JSON object"})
        try:
            extra = {}
            if path == "/answer":
                state.set_answer(ask)
            elif path == "/fault":
                state.set_fault(ask)
            elif path == "/hosts":
                state.set_hosts(ask)
            elif path == "/user":
                state.set_user(ask)
            elif path == "/order":
                state.set_order(ask)
            elif path == "/lines":
                state.set_lines(ask)
            elif path == "/clear":
                extra["cleared"] = state.clear()
            elif path == "/reset":
                state.reset()
            else:
                return self.reply(404, {"error": "no such control path"})
        except BadControl as e:
            log("control: refused %s: %s" % (path, e))
            return self.reply(400, {"error": str(e)})
        log("control: %s %s" % (path, json.dumps(ask)[:200]))
        self.reply(200, dict(ok=True, **extra))


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


# ------------------------------------------------------------ certificates

def openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def der_md5(pem_path):
    with open(pem_path, "rb") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read().decode("ascii"))
    return hashlib.md5(der).hexdigest()


def make_certs(directory):
    """A test CA with a server and a client certificate, and a self-signed
    server certificate, all P-256 and valid for two days."""
    os.makedirs(directory, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    names = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
    openssl(["req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Backend Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    exts = {
        "server": names + "extendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n",
        "client": "extendedKeyUsage=clientAuth\nbasicConstraints=critical,CA:FALSE\n",
        "selfsigned": names + "extendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n",
    }
    cns = {"server": "localhost", "client": "test-client", "selfsigned": "localhost"}
    for name, ext in exts.items():
        with open(os.path.join(directory, name + ".ext"), "w") as f:
            f.write(ext)
        openssl(["req", "-new"] + ec + ["-keyout", name + ".key", "-out", name + ".csr",
                 "-subj", "/CN=" + cns[name]], directory)
        sign = (["-signkey", name + ".key"] if name == "selfsigned" else
                ["-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial"])
        openssl(["x509", "-req", "-in", name + ".csr", "-days", "2", "-extfile", name + ".ext",
                 "-out", name + ".pem"] + sign, directory)
        os.remove(os.path.join(directory, name + ".csr"))
        os.remove(os.path.join(directory, name + ".ext"))
    return {"server_md5": der_md5(os.path.join(directory, "server.pem")),
            "selfsigned_md5": der_md5(os.path.join(directory, "selfsigned.pem"))}


# ------------------------------------------------------------ main

def write_ready(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if argv[:1] == ["make-certs"]:
        if len(argv) != 2:
            print("usage: backend_api.py make-certs DIR", file=sys.stderr)
            return 2
        print(json.dumps(make_certs(argv[1])), flush=True)
        return 0
    if argv[:1] == ["defaults"]:
        print(json.dumps({p: {"method": m, "data": d} for p, (m, d) in ENDPOINTS.items()},
                         indent=1))
        return 0

    parser = argparse.ArgumentParser(description="Backend API test server")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--listen", default=LISTEN)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--key-hex", default=DEFAULT_KEY_HEX)
    parser.add_argument("--client-ca")
    parser.add_argument("--hosts", action="append")
    parser.add_argument("--finger", action="append", default=[])
    parser.add_argument("--config")
    parser.add_argument("--ready-file")
    parser.add_argument("--record-file")
    args = parser.parse_args(argv)

    if args.listen != LISTEN:
        print("backend-api: refusing to listen on %s: only %s" % (args.listen, LISTEN),
              file=sys.stderr)
        return 2
    try:
        key = bytes.fromhex(args.key_hex)
        cipher = PayloadCipher(key)
    except ValueError:
        print("backend-api: --key-hex takes 64 hex digits", file=sys.stderr)
        return 2

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    if args.client_ca:
        context.load_verify_locations(args.client_ca)
        context.verify_mode = ssl.CERT_REQUIRED

    LOGIN["finger"] = list(args.finger)
    state = State(cipher, None, args.record_file)
    api = ApiServer((LISTEN, args.port), context, state)
    port = api.server_address[1]
    state.default_hosts = args.hosts if args.hosts else ["https://127.0.0.1:%d" % port]
    state.reset()

    control = ControlServer((LISTEN, args.control_port), ControlHandler)
    control.state = state
    control_port = control.server_address[1]
    control.info = {"port": port, "control_port": control_port,
                    "cert_md5": der_md5(args.cert)}
    with open(args.cert, "rb") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read().decode("ascii"))
    control.info["cert_sha256"] = hashlib.sha256(der).hexdigest()

    if args.config:
        with open(args.config) as f:
            config = json.load(f)
        try:
            for ask in config.get("answers", []):
                state.set_answer(ask)
            for ask in config.get("faults", []):
                state.set_fault(ask)
            if "hosts" in config:
                state.set_hosts(config)
        except BadControl as e:
            print("backend-api: bad --config: %s" % e, file=sys.stderr)
            return 2

    threading.Thread(target=control.serve_forever, daemon=True).start()
    if args.ready_file:
        write_ready(args.ready_file, "%d %d\n" % (port, control_port))
    print("backend-api ready %s:%d control %s:%d" % (LISTEN, port, LISTEN, control_port),
          flush=True)
    try:
        api.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
