"""velsork.Client over TCP, against a peer that cuts the stream anywhere."""

import socket
import threading

import pytest

import velsork

STREAM = (b"I 100.000 100.000 30000 5.000 60.000 20.000 20.0 60.0 ;"
          b"T 0 -- -40.000 25.500 90.0 0.000 c -45.000 60.000 3.000 ;"
          b"B 30 ;T 30 a- -40.000 25.510 90.0 0.100 ;E 30 30 ;")


def serve_once(chunks, received):
    """A one-connection server on a free loopback port sending `chunks`;
    what the client sends lands in `received`."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)

    def run():
        conn, _ = listener.accept()
        with conn:
            for chunk in chunks:
                conn.sendall(chunk)
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(30)
            while data := conn.recv(1024):
                received.append(data)
        listener.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread


@pytest.mark.parametrize("cut", [1, 7, 60, 61, len(STREAM) - 1])
def test_reads_typed_messages_wherever_the_stream_is_cut(cut):
    received = []
    port, thread = serve_once([STREAM[:cut], STREAM[cut:]], received)
    with velsork.Client("127.0.0.1", port, timeout=30) as client:
        kinds = []
        for message in client:
            kinds.append(message.kind)
            if message.kind == "T":
                client.answer(b"a;" if message.time_ms == 0 else b"")
    thread.join(30)
    assert kinds == ["I", "T", "B", "T", "E"]
    assert b"".join(received) == b"a;;;"


def test_a_stream_ending_inside_a_message_is_a_protocol_error():
    port, thread = serve_once([STREAM[:70]], [])
    with velsork.Client("127.0.0.1", port, timeout=30) as client:
        with pytest.raises(velsork.ProtocolError):
            list(client)
    thread.join(30)


def receive_one(client):
    client.receive()


def send_more_than_the_buffers_hold(client):
    # Far more than both ends' socket buffers: the send must wait, and the
    # peer never reads.
    client.send(b";" * (64 << 20))


@pytest.mark.parametrize("wait", [receive_one, send_more_than_the_buffers_hold])
def test_the_timeout_bounds_a_receive_and_a_send_to_a_silent_peer(wait):
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)
    with listener, velsork.Client("127.0.0.1", listener.getsockname()[1], timeout=0.3) as client:
        conn, _ = listener.accept()
        with conn:
            with pytest.raises(TimeoutError):
                wait(client)


def test_a_send_the_system_takes_only_in_part_still_arrives_whole():
    blob = bytes(range(256)) * (128 << 10)  # 32 MiB: more than the buffers take at once
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)
    received = []
    with listener, velsork.Client("127.0.0.1", listener.getsockname()[1], timeout=30) as client:
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(30)
            reader = threading.Thread(target=lambda: received.extend(iter(lambda: conn.recv(65536), b"")),
                                      daemon=True)
            reader.start()
            client.send(blob)
            client.close()
            reader.join(30)
    assert b"".join(received) == blob
