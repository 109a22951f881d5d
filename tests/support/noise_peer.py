"""An independent Noise peer for interop tests, built on python3-dissononce (run with /usr/bin/python3).

Speaks frames of a 4-byte big-endian length and the bytes over stdin/stdout:
  handshake: the two IK messages (the initiator writes first);
  then it sends COUNT transport messages b"from python #i", reads COUNT messages and sends each back
  encrypted with b"echo:" in front, and finally sends one transport message holding
  handshake hash (32) + remote static key (32) + BLAKE2b-512(label + handshake hash)[:32].
Exits 0 on success; on any failure writes the reason to stderr and exits 1.
"""

import argparse
import hashlib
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

COUNT = 3


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            raise EOFError("peer closed")
        data += chunk
    return data


def read_frame():
    (n,) = struct.unpack(">I", read_exact(4))
    return read_exact(n)


def write_frame(data):
    sys.stdout.buffer.write(struct.pack(">I", len(data)) + bytes(data))
    sys.stdout.buffer.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--role", choices=["initiator", "responder"], required=True)
    ap.add_argument("--psk-position", type=int, default=2)
    ap.add_argument("--static", required=True, help="own static private key, hex")
    ap.add_argument("--remote", help="responder's static public key, hex (initiator only)")
    ap.add_argument("--psk", help="pre-shared key, hex")
    ap.add_argument("--label", required=True, help="device key label, text")
    args = ap.parse_args()

    dh = X25519DH()
    pattern = IKHandshakePattern()
    psks = None
    if args.psk_position:
        pattern = PSKPatternModifier(args.psk_position).modify(pattern)
        psks = (bytes.fromhex(args.psk),)
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    s = dh.generate_keypair(PrivateKey(bytes.fromhex(args.static)))
    initiator = args.role == "initiator"
    rs = PublicKey(bytes.fromhex(args.remote)) if initiator else None
    hs.initialize(pattern, initiator, b"", s=s, rs=rs, psks=psks)

    if initiator:
        buf = bytearray()
        hs.write_message(b"py-hello-0", buf)
        write_frame(buf)
        payload = bytearray()
        states = hs.read_message(read_frame(), payload)
        send, recv = states[0], states[1]
    else:
        payload = bytearray()
        hs.read_message(read_frame(), payload)
        if bytes(payload) != b"cpp-hello-0":
            raise ValueError("unexpected first payload %r" % bytes(payload))
        buf = bytearray()
        states = hs.write_message(b"py-reply-1", buf)
        write_frame(buf)
        send, recv = states[1], states[0]
    if states is None:
        raise ValueError("handshake did not finish")

    hh = hs.symmetricstate.get_handshake_hash()
    for i in range(COUNT):
        write_frame(send.encrypt_with_ad(b"", b"from python #%d" % i))
    for _ in range(COUNT):
        plain = recv.decrypt_with_ad(b"", read_frame())
        write_frame(send.encrypt_with_ad(b"", b"echo:" + plain))
    device_key = hashlib.blake2b(args.label.encode("ascii") + hh, digest_size=64).digest()[:32]
    write_frame(send.encrypt_with_ad(b"", hh + hs.rs.data + device_key))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as exc:  # noqa: BLE001 - the test reads the reason
        sys.stderr.write("noise_peer: %s: %s\n" % (type(exc).__name__, exc))
        sys.exit(1)
