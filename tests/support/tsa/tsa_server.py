#!/usr/bin/env python3
"""A loopback RFC 3161 time-stamping service for tests, over `openssl ts -reply` with the GOST
engine.

    tsa_server.py DIR [--port N]

makes (once) the throw-away PKI of make_tsa_pki.sh in DIR, listens on 127.0.0.1 (port N, or a
free one) and prints "PORT <n>" on a line of its own on stdout when it is ready. It runs until
killed (SIGTERM) or until its stdin closes. POST a DER TimeStampReq (application/timestamp-query)
to one of these paths; the path chooses how the service answers:

  /ok (or /)         granted, signed by tsa.pem (2012-256, Streebog-256 ESSCertIDv2, genTime
                     with milliseconds, accuracy, ordering, TSA name, the CA in the token when
                     certReq is set)
  /tsa512            granted, signed by tsa512.pem (2012-512, Streebog-512)
  /tsa2001           granted, signed by tsa2001.pem (2001, GOST R 34.11-94; ESSCertID with SHA-1)
  /reject            status rejection (badAlg)
  /wrong-imprint     granted, but over an imprint with its last byte changed
  /wrong-nonce       granted, but with a nonce whose last byte is changed
  /bad-signature     granted, the token's signature value with its last byte changed
  /resigned          granted, re-signed by tsa.pem with `openssl cms -sign -cades` (as the
                     modes below are, but with nothing wrong)
  /no-eku            granted, re-signed by noeku.pem (no extendedKeyUsage)
  /eku-noncritical   granted, re-signed by ekunc.pem (timeStamping, not critical)
  /eku-extra         granted, re-signed by extra.pem (timeStamping and clientAuth)
  /no-ess            granted, re-signed by tsa.pem without signingCertificate(V2)
  /wrong-ess         granted, signingCertificateV2 names other.pem (same key) but the signer
                     is tsa.pem
  /slow              sleeps 10 s (?s=N: N s), then answers as /ok
  /huge              200, timestamp-reply, 1 MiB + 1 bytes
  /huge-chunked      the same in chunks, without Content-Length
  /garbage           200, timestamp-reply, bytes that are not DER
  /wrong-type        200, a good answer, but Content-Type text/html
  /redirect          302 to /ok
  /http500           500
GET /last-request returns the DER of the last request received (404 before one), also kept in
DIR/last-request.der; GET /count the number of POSTs so far.
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TSTINFO_OID = "1.2.840.113549.1.9.16.1.4"


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_items(data, start, end):
    """(tag, header start, content start, content end) of each element in data[start:end]."""
    out = []
    i = start
    while i < end:
        tag = data[i]
        n = data[i + 1]
        j = i + 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(data[j:j + k], "big")
            j += k
        out.append((tag, i, j, j + n))
        i = j + n
    return out


def flip_last(data, item):
    b = bytearray(data)
    b[item[3] - 1] ^= 0x01
    return bytes(b)


class Tsa:
    def __init__(self, d):
        self.dir = d
        self.lock = threading.Lock()
        self.last_request = None
        self.count = 0
        self.env = dict(os.environ)
        if not self.env.get("OPENSSL_CONF"):
            self.env["OPENSSL_CONF"] = os.path.join(d, "gost.cnf")

    def openssl(self, args, data=None):
        r = subprocess.run(["openssl"] + args, input=data, capture_output=True, env=self.env,
                           cwd=self.dir)
        return r.returncode, r.stdout

    def reply(self, query, section):
        with self.lock:
            with tempfile.TemporaryDirectory(dir=self.dir) as t:
                q = os.path.join(t, "q.tsq")
                r = os.path.join(t, "r.tsr")
                with open(q, "wb") as f:
                    f.write(query)
                rc, _ = self.openssl(["ts", "-reply", "-config", "tsa.cnf", "-section", section,
                                      "-queryfile", q, "-out", r])
                if rc != 0 or not os.path.exists(r):
                    return None
                with open(r, "rb") as f:
                    return f.read()

    def resign(self, resp, cert, cades=True, carry=None):
        """The answer's TSTInfo signed again by `cert` (key tsa.key) with `openssl cms`; the
        token carries the CA and `cert`, or the CA and `carry` instead of `cert`."""
        top = der_items(resp, 0, len(resp))[0]
        status, token = der_items(resp, top[2], top[3])[:2]
        with tempfile.TemporaryDirectory(dir=self.dir) as t:
            tok = os.path.join(t, "token.der")
            tst = os.path.join(t, "tst.der")
            out = os.path.join(t, "new.der")
            with open(tok, "wb") as f:
                f.write(resp[token[1]:token[3]])
            rc, _ = self.openssl(["cms", "-verify", "-inform", "DER", "-in", tok, "-noverify",
                                  "-out", tst])
            if rc != 0:
                return None
            args = ["cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-econtent_type",
                    TSTINFO_OID, "-md", "md_gost12_256", "-signer", cert, "-inkey", "tsa.key",
                    "-certfile", "ca.pem", "-in", tst, "-outform", "DER", "-out", out]
            if carry:
                both = os.path.join(t, "carry.pem")
                with open(both, "w") as f:
                    for name in ("ca.pem", carry):
                        with open(os.path.join(self.dir, name)) as c:
                            f.write(c.read())
                args[args.index("ca.pem")] = both
                args.insert(2, "-nocerts")
            if cades:
                args.insert(2, "-cades")
            rc, _ = self.openssl(args)
            if rc != 0:
                return None
            with open(out, "rb") as f:
                new = f.read()
        body = resp[status[1]:status[3]] + new
        return b"\x30" + der_len(len(body)) + body

    def signer_info(self, resp):
        """The first SignerInfo of the answer's token."""
        top = der_items(resp, 0, len(resp))[0]
        token = der_items(resp, top[2], top[3])[1]
        explicit = der_items(resp, token[2], token[3])[1]
        sd = der_items(resp, explicit[2], explicit[3])[0]
        infos = der_items(resp, sd[2], sd[3])[-1]
        return der_items(resp, infos[2], infos[3])[0]

    def wrong_ess(self, resp):
        """Signed by other.pem with -cades, then its sid made tsa.pem's (same issuer, same key,
        serials of one length): the signature still verifies, the binding names other.pem."""
        new = self.resign(resp, "other.pem", carry="tsa.pem")
        if new is None:
            return None
        si = self.signer_info(new)
        sid = der_items(new, si[2], si[3])[1]
        serial = der_items(new, sid[2], sid[3])[1]
        b = bytearray(new)
        if bytes(b[serial[2]:serial[3]]) != b"\x10\x06":
            return None
        b[serial[3] - 1] = 0x01
        return bytes(b)

    def answer(self, path, query):
        """(status, content type, body) for a POST to `path`."""
        mode = path.split("?")[0].strip("/") or "ok"
        if mode == "http500":
            return 500, "text/plain", b"internal error\n"
        if mode == "garbage":
            return 200, "application/timestamp-reply", b"this is not DER at all\n"
        if mode == "huge" or mode == "huge-chunked":
            return 200, "application/timestamp-reply", b"\x30\x84" + b"\x00" * (1024 * 1024 - 1)
        if mode == "redirect":
            return 302, "text/plain", b""
        if mode == "slow":
            seconds = 10.0
            if "?s=" in path:
                seconds = float(path.split("?s=")[1])
            time.sleep(seconds)
            mode = "ok"
        section = {"tsa512": "tsa_512", "tsa2001": "tsa_2001", "reject": "tsa_reject"}.get(
            mode, "tsa_ok")
        if mode == "wrong-imprint" or mode == "wrong-nonce":
            top = der_items(query, 0, len(query))[0]
            fields = der_items(query, top[2], top[3])
            if mode == "wrong-imprint":
                target = der_items(query, fields[1][2], fields[1][3])[1]
            else:
                ints = [f for f in fields[2:] if f[0] == 0x02]
                if not ints:
                    return 400, "text/plain", b"no nonce\n"
                target = ints[0]
            query = flip_last(query, target)
        resp = self.reply(query, section)
        if resp is None:
            return 400, "text/plain", b"openssl ts -reply failed\n"
        if mode == "bad-signature":
            resp = flip_last(resp, self.signer_info(resp))
        elif mode == "resigned":
            resp = self.resign(resp, "tsa.pem")
        elif mode == "no-eku":
            resp = self.resign(resp, "noeku.pem")
        elif mode == "eku-noncritical":
            resp = self.resign(resp, "ekunc.pem")
        elif mode == "eku-extra":
            resp = self.resign(resp, "extra.pem")
        elif mode == "no-ess":
            resp = self.resign(resp, "tsa.pem", cades=False)
        elif mode == "wrong-ess":
            resp = self.wrong_ess(resp)
        if resp is None:
            return 400, "text/plain", b"openssl cms failed\n"
        ctype = "text/html" if mode == "wrong-type" else "application/timestamp-reply"
        return 200, ctype, resp


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.stderr.write(__doc__)
        return 2
    d = os.path.abspath(args[0])
    port = 0
    if "--port" in args:
        port = int(args[args.index("--port") + 1])
    subprocess.run(["sh", os.path.join(HERE, "make_tsa_pki.sh"), d], check=True)
    tsa = Tsa(d)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def send(self, status, ctype, body, extra=()):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_GET(self):
            if self.path == "/last-request" and tsa.last_request is not None:
                self.send(200, "application/timestamp-query", tsa.last_request)
            elif self.path == "/count":
                self.send(200, "text/plain", str(tsa.count).encode())
            else:
                self.send(404, "text/plain", b"not found\n")

        def chunked(self, body):
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for i in range(0, len(body), 65536):
                    part = body[i:i + 65536]
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            query = self.rfile.read(n) if n > 0 else b""
            tsa.last_request = query
            with open(os.path.join(d, "last-request.der"), "wb") as f:
                f.write(query)
            tsa.count += 1
            try:
                status, ctype, body = tsa.answer(self.path, query)
            except (IndexError, ValueError):
                status, ctype, body = 400, "text/plain", b"bad request\n"
            if self.path.startswith("/huge-chunked"):
                return self.chunked(body)
            extra = [("Location", "/ok")] if status == 302 else []
            self.send(status, ctype, body, extra)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        sys.stdin.read()  # the parent closed our stdin or went away
    except KeyboardInterrupt:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
