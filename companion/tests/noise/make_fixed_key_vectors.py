#!/usr/bin/env python3
# Writes the fixed-key Noise_NNpsk0_25519_ChaChaPoly_SHA256 vectors of the tests to standard
# output, made by an independent Noise implementation (python3-noiseprotocol) running both roles
# with known ephemeral keys. The layout is that of the Noise framework's published test vectors:
# messages alternate initiator -> responder, responder -> initiator, the first two being the
# handshake and the rest transport messages.
#   companion/tests/noise/make_fixed_key_vectors.py > companion/tests/noise/fixed_key_vectors.json
# Exits with 77 when no Noise module is installed.
import hashlib
import json
import sys
import warnings

try:
    from noiseprotocol.connection import Keypair, NoiseConnection
except ImportError:
    try:
        from noise.connection import Keypair, NoiseConnection
    except ImportError:
        sys.stderr.write("no Python Noise module (python3-noiseprotocol) is installed\n")
        sys.exit(77)

PROTOCOL_NAME = "Noise_NNpsk0_25519_ChaChaPoly_SHA256"


def derived(label):
    return hashlib.sha256(b"corvantic noise vector: " + label.encode()).digest()


def pattern(length, seed):
    return bytes((i * 31 + seed * 7) & 0xFF for i in range(length))


def connection(initiator, psk, prologue, ephemeral):
    result = NoiseConnection.from_name(PROTOCOL_NAME.encode())
    if initiator:
        result.set_as_initiator()
    else:
        result.set_as_responder()
    result.set_psks(psk=psk)
    result.set_prologue(prologue)
    result.set_keypair_from_private_bytes(Keypair.EPHEMERAL, ephemeral)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # it warns that the ephemeral key is set: that is the point
        result.start_handshake()
    return result


def vector(name, prologue, handshake_payloads, transport_payloads):
    psk = derived(name + " psk")
    init_ephemeral = derived(name + " initiator ephemeral")
    resp_ephemeral = derived(name + " responder ephemeral")
    initiator = connection(True, psk, prologue, init_ephemeral)
    responder = connection(False, psk, prologue, resp_ephemeral)

    messages = []
    for index, payload in enumerate(handshake_payloads):
        sender, receiver = (initiator, responder) if index % 2 == 0 else (responder, initiator)
        ciphertext = bytes(sender.write_message(payload))
        assert bytes(receiver.read_message(ciphertext)) == payload
        messages.append({"payload": payload.hex(), "ciphertext": ciphertext.hex()})
    assert initiator.handshake_finished and responder.handshake_finished
    handshake_hash = bytes(initiator.get_handshake_hash())
    assert handshake_hash == bytes(responder.get_handshake_hash())

    for index, payload in enumerate(transport_payloads):
        sender, receiver = (initiator, responder) if index % 2 == 0 else (responder, initiator)
        ciphertext = bytes(sender.encrypt(payload))
        assert bytes(receiver.decrypt(ciphertext)) == payload
        messages.append({"payload": payload.hex(), "ciphertext": ciphertext.hex()})

    return {
        "name": name,
        "protocol_name": PROTOCOL_NAME,
        "init_prologue": prologue.hex(),
        "init_psks": [psk.hex()],
        "init_ephemeral": init_ephemeral.hex(),
        "resp_prologue": prologue.hex(),
        "resp_psks": [psk.hex()],
        "resp_ephemeral": resp_ephemeral.hex(),
        "handshake_hash": handshake_hash.hex(),
        "messages": messages,
    }


def main():
    relay_like_prologue = b"KZP1\x00\x01\x00\x00" + b"\x00\x10" + b"fixed-key vector" + pattern(33, 5)
    vectors = [
        # What the relay channel does: empty handshake payloads, a binary prologue, then records
        # both ways so that both nonce counters advance.
        vector("relay_handshake", relay_like_prologue, [b"", b""],
               [b"first record", b"first answer", b"", pattern(300, 1), pattern(17, 2), b"x"]),
        vector("payloads_without_prologue", b"", [b"phone says hi", b"desktop answers"],
               [pattern(1000, 3), b""]),
    ]
    json.dump({"vectors": vectors}, sys.stdout, indent=2)
    sys.stdout.write("\n")


main()
