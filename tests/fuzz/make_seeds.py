#!/usr/bin/env python3
"""Writes the seed corpus of every harness from the sample card and hand-made hostile cases.

Run from anywhere; it rewrites corpus/<harness>/seed-* and leaves other files (crash
regressions) alone.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CARD = os.path.join(ROOT, "sample", "card")


def record(name, size, stamp=b"20240501120000\0", check=0, digest=None, big=True):
    raw = name.encode() if isinstance(name, str) else name
    field = raw[:247].ljust(248, b"\0") if len(raw) < 248 else raw[:248]
    digest = digest if digest is not None else hashlib.md5(raw).digest()
    return field + struct.pack(">I" if big else "<I", size) + stamp[:15].ljust(15, b"\0") + bytes([check]) + digest


def card_records(big):
    out = []
    for folder, _, files in sorted(os.walk(CARD)):
        for f in sorted(files):
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, CARD).replace(os.sep, "\\")
            data = open(path, "rb").read()
            out.append(record(rel, len(data), check=1 if rel.startswith("Settings") else 0,
                              digest=hashlib.md5(data).digest(), big=big))
    return out


def list_answer(records):
    return b"L\0" + struct.pack(">H", len(records)) + b"".join(records)


def wifi(mode, sa_ssid, sa_pw, sa_sec, cl_ssid, cl_pw, cl_sec, ipmode, ip, good_sum=True):
    def text(t):
        return t[:64].ljust(64, b"\0")
    body = (struct.pack("<i", mode) + text(sa_ssid) + text(sa_pw) + struct.pack("<i", sa_sec) + text(cl_ssid)
            + text(cl_pw) + struct.pack("<iiI", cl_sec, ipmode, ip) + b"\0" * 4)
    assert len(body) == 280
    h = 5381
    for b in body:
        h = (h * 33 + b) & 0xFFFFFFFF
    return body + struct.pack("<I", h if good_sum else h ^ 1)


def winhttp(header, flags, proxy, bypass=b""):
    return (struct.pack("<IIII", header, 0, flags, len(proxy)) + proxy + struct.pack("<I", len(bypass)) + bypass)


def seeds():
    card = card_records(True)
    yield "update_list", {
        "card-list": b"\0" + list_answer(card),
        "one-record": b"\0" + list_answer(card[:1]),
        "client-update": b"\0Client Update: http://127.0.0.1:8080/client/qrv-i.exe",
        "login-failure": b"\0Invalid serial number or password",
        "count-mismatch": b"\0" + list_answer(card)[:-1],
        "list-outgrew-buffer": b"\x09" + list_answer(card)[:600],
        "hostile-names": b"\0" + list_answer([record("..\\boot.ini", 3), record("a/../../b", 3),
                                              record("C:\\x", 3), record("\\abs", 3), record("ok\\.", 3),
                                              record(b"x" * 248, 3)]),
        "file-answer": b"\xfa" + b"BF" + b"\0" * 40,
        "error-page": b"\0<html><body>500</body></html>",
    }
    yield "credentials", {
        "sample": open(os.path.join(CARD, "pass.ini"), "rb").read(),
        "crlf": b"serial=AB1234567\r\npass=secret\r\n",
        "long-utf8": b"serial=12345678\xc3\xa9\npass=123456789012345678\xc3\xa9xyz\n",
        "bom": b"\xef\xbb\xbfserial=AB1\npass=secret\n",
        "long-line": b"serial=" + b"x" * 120 + b"\npass=p\n",
    }
    yield "wifi_settings", {
        "standalone": wifi(0, b"QRV-X-12345", b"", 0, b"", b"", 0, 0, 0),
        "client-manual": wifi(1, b"QRV-X-12345", b"", 0, b"workshop", b"pa\r\nss", 2, 1, 0x0A00A8C0),
        "wpa2-long-ssid": wifi(0, b"N" * 64, b"P" * 64, 3, b"", b"", 0, 0, 0),
        "bad-checksum": wifi(1, b"a", b"b", 1, b"c", b"d", 1, 0, 0, good_sum=False),
        "short": wifi(0, b"QRV", b"", 0, b"", b"", 0, 0, 0)[:200],
        "mac": b"00:11:22:33:44:55\r\n",
    }
    yield "proxy_value", {
        "fixed-native": b"\0" + winhttp(24, 3, b"proxy.example:3128", b"<local>"),
        "fixed-wow64": b"\1" + winhttp(40, 3, b"10.0.0.1:8080"),
        "direct": b"\0" + winhttp(24, 1, b""),
        "latin1": b"\0" + winhttp(24, 2, b"pr\xf6xy:80"),
        "length-past-end": b"\0" + struct.pack("<IIII", 24, 0, 2, 1023) + b"abc",
        "per-protocol": b"\0" + winhttp(24, 2, b"https=127.0.0.1:2;http=127.0.0.1:1 ftp=c:3"),
        "script-list": b"\0" + winhttp(24, 2, b"SOCKS s:1; PROXY a:1; PROXY b:2; DIRECT"),
    }
    little = card_records(False)
    yield "manifest", {
        "sample-card": b"".join(little),
        "duplicate-names": little[0] + little[1] + little[0][:248] + b"\1" * 36,
        "trailing-piece": b"".join(little[:2]) + little[2][:100],
        "unterminated-name": record(b"y" * 248, 5, big=False),
    }
    yield "server_form", {
        "update": b"serial=AB1234567&pwd=s%26e%3Dc%2Br%25et&notify=1&batch=1&clientversion=340",
        "cookie": b"a=1; session = 0123456789abcdef ;b=2",
        "bad-escapes": b"x=%zz%4&=%&&&pwd=%41%4",
        "name": "Bericht 2012-05 \u00e4.pdf".encode(),
    }
    yield "server_log_names", {
        "serial": b"AB1234567",
        "log-dir": b"2012/05//run/",
        "climb": b"2012/../../etc",
        "absolute": b"/etc/passwd",
        "drive": b"C:/logs",
        "component": b"run-0001.log",
    }
    yield "server_upload", {
        "upload": b"@dir\n2012/05\n@name\nrun-0001.log\n@file\nline one\nline two\n",
        "name-last": b"@file\n\x00\x01binary\n@name\ndevice.log",
        "two-files": b"@name\na.log\n@file\nx\n@file\ny\n",
        "climbing-name": b"@name\n..\n@file\nx\n",
        "long-name": b"@name\n" + (b"n" * 600 + b"\n") * 2 + b"@file\nx\n",
    }


def main():
    for harness, files in seeds():
        folder = os.path.join(HERE, "corpus", harness)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if name.startswith("seed-"):
                os.remove(os.path.join(folder, name))
        for name, data in files.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
