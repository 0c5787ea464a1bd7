#!/usr/bin/env python3
# The other end of a Noise_NNpsk0_25519_ChaChaPoly_SHA256 handshake for the interop tests, run
# by an independent Noise implementation. One command a line on standard input, one answer a
# line on standard output; bytes travel as hex.
#   start initiator|responder PSK PROLOGUE   -> ok
#   write PAYLOAD                           -> ok MESSAGE | error TEXT
#   read MESSAGE                            -> ok PAYLOAD | error TEXT
#   encrypt PLAINTEXT                       -> ok CIPHERTEXT | error TEXT
#   decrypt CIPHERTEXT                      -> ok PLAINTEXT | error TEXT
#   hash                                    -> ok HANDSHAKE_HASH
# The first line is "ready", or "unavailable" when no Noise module is installed.
import sys


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


try:
    from noiseprotocol.connection import NoiseConnection
except ImportError:
    try:
        from noise.connection import NoiseConnection
    except ImportError:
        answer("unavailable")
        sys.exit(0)

PROTOCOL_NAME = b"Noise_NNpsk0_25519_ChaChaPoly_SHA256"


def main():
    connection = None
    answer("ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        try:
            if command == "start":
                connection = NoiseConnection.from_name(PROTOCOL_NAME)
                if words[1] == "initiator":
                    connection.set_as_initiator()
                else:
                    connection.set_as_responder()
                connection.set_psks(psk=bytes.fromhex(words[2]))
                connection.set_prologue(bytes.fromhex(words[3]) if len(words) > 3 else b"")
                connection.start_handshake()
                answer("ok")
                continue
            argument = bytes.fromhex(words[1]) if len(words) > 1 else b""
            if command == "write":
                answer("ok " + bytes(connection.write_message(argument)).hex())
            elif command == "read":
                answer("ok " + bytes(connection.read_message(argument)).hex())
            elif command == "encrypt":
                answer("ok " + bytes(connection.encrypt(argument)).hex())
            elif command == "decrypt":
                answer("ok " + bytes(connection.decrypt(argument)).hex())
            elif command == "hash":
                answer("ok " + bytes(connection.get_handshake_hash()).hex())
            else:
                answer("error unknown command")
        except Exception as failure:  # any refusal of the peer is an answer, not a crash
            answer("error " + type(failure).__name__)


main()
