"""A phone on the bridge built on python3-dissononce (run with /usr/bin/python3), an implementation of Noise
independent of the program's own.

Connects over TCP to a loopback address, runs Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as the initiator with the
desktop's static key and the given pre-shared key, sends each --send text as one encrypted frame, then reads
--expect encrypted frames, then (with --until) every frame up to and including the first whose "type" is the
given one; then it closes the connection, which may be in the middle of a stream (a chat that the next run
resumes). Frames are a 4-byte big-endian length and the bytes. --psk is the QR code's key for the first run
and the printed device key for later runs of the same --static identity. On success prints one JSON object
to stdout: {"handshake_hash": hex, "device_key": hex, "static_public": hex, "received": [texts]} and exits 0;
on any failure writes the reason to stderr and exits 1.
"""

import argparse
import hashlib
import json
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("desktop closed the connection")
        data += chunk
    return data


def read_frame(sock):
    (n,) = struct.unpack(">I", read_exact(sock, 4))
    return read_exact(sock, n)


def write_frame(sock, data):
    sock.sendall(struct.pack(">I", len(data)) + bytes(data))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True, choices=["127.0.0.1", "::1"])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--static", required=True, help="own static private key, hex")
    ap.add_argument("--remote", required=True, help="desktop's static public key, hex")
    ap.add_argument("--psk", required=True, help="pre-shared key, hex")
    ap.add_argument("--label", required=True, help="device key label, text")
    ap.add_argument("--send", action="append", default=[], help="a JSON text to send encrypted")
    ap.add_argument("--expect", type=int, default=0, help="encrypted frames to read")
    ap.add_argument("--until", default=None, help="then read frames up to one of this type")
    ap.add_argument("--timeout", type=float, default=20.0)
    args = ap.parse_args()

    dh = X25519DH()
    pattern = PSKPatternModifier(2).modify(IKHandshakePattern())
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    s = dh.generate_keypair(PrivateKey(bytes.fromhex(args.static)))
    hs.initialize(pattern, True, b"", s=s, rs=PublicKey(bytes.fromhex(args.remote)),
                  psks=(bytes.fromhex(args.psk),))

    family = socket.AF_INET6 if args.host == "::1" else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(args.timeout)
    sock.connect((args.host, args.port))

    buf = bytearray()
    hs.write_message(b"", buf)
    write_frame(sock, buf)
    payload = bytearray()
    states = hs.read_message(read_frame(sock), payload)
    if states is None:
        raise ValueError("handshake did not finish")
    send, recv = states[0], states[1]
    hh = hs.symmetricstate.get_handshake_hash()

    for text in args.send:
        write_frame(sock, send.encrypt_with_ad(b"", text.encode("utf-8")))
    received = []
    for _ in range(args.expect):
        received.append(bytes(recv.decrypt_with_ad(b"", read_frame(sock))).decode("utf-8"))
    if args.until is not None:
        while True:
            text = bytes(recv.decrypt_with_ad(b"", read_frame(sock))).decode("utf-8")
            received.append(text)
            if json.loads(text).get("type") == args.until:
                break
    sock.close()

    device_key = hashlib.blake2b(args.label.encode("ascii") + hh, digest_size=64).digest()[:32]
    json.dump({"handshake_hash": bytes(hh).hex(), "device_key": device_key.hex(),
               "static_public": s.public.data.hex(), "received": received}, sys.stdout)
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as exc:  # noqa: BLE001 - the test reads the reason
        sys.stderr.write("bridge_phone: %s: %s\n" % (type(exc).__name__, exc))
        sys.exit(1)
