"""velsork.Client: the server's messages over TCP, as typed records."""

import math
import socket
import struct

from . import _velsork


class Client:
    """A connection to a Velsork server (real-time `server`, `velsork-fast`,
    or `velsork-fast --lockstep`).

        with velsork.Client("127.0.0.1", 17676) as client:
            for message in client:          # typed records, in order
                if message.kind == "T":
                    client.answer(b"al;")   # the commands, then ";"

    `answer(commands)` sends the commands for the latest telemetry followed by
    the empty command ";" that ends an answer: what the lockstep server waits
    for, and harmless to the real-time server. Iteration ends when the server
    closes the connection.

    `timeout` (seconds) bounds the connect, each receive and each send: past
    it they raise TimeoutError ("timed out"), as a socket's own time-out
    does. None waits as long as it takes.
    """

    def __init__(self, host="127.0.0.1", port=17676, timeout=None):
        self._socket = socket.create_connection((host, port), timeout=timeout)
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # A socket with a Python time-out polls before every receive and
        # every send: two more system calls in each lockstep round trip. So
        # once connected the socket blocks, a receive waits at most the
        # system's receive time-out, and a send tries at once and falls back
        # to the Python time-out only when the system cannot take it all.
        self._timeout = timeout
        if timeout:
            self._socket.settimeout(None)
            micros = max(1, math.ceil(timeout * 1e6))  # zero would mean no time-out at all
            self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO,
                                    struct.pack("@ll", micros // 1000000, micros % 1000000))
        self._reader = _velsork.MessageReader()
        self._closed = False

    def receive(self):
        """The next message as a typed record, or None at the end of the
        stream. Raises velsork.ProtocolError for a malformed message, or for
        an unfinished one at the end of the stream."""
        text = self.receive_bytes()
        return None if text is None else _velsork.parse_message(text)

    def receive_bytes(self):
        """The next whole message as the server sent it (";" included), or
        None at the end of the stream."""
        while True:
            text = self._reader.next()
            if text is not None:
                return text
            if self._closed:
                return None
            try:
                data = self._socket.recv(65536)
            except BlockingIOError:
                # The receive time-out passed (the socket itself blocks).
                raise TimeoutError("timed out") from None
            except ConnectionResetError:
                # The server closes its end when the game is over, whether
                # or not it has read the last answer; an answer it never
                # read makes the close a reset, after its last message.
                data = b""
            if not data:
                self._closed = True
                if self._reader.partial:
                    raise _velsork.ProtocolError("the stream ended inside a message")
                return None
            self._reader.append(data)

    def answer(self, commands=b""):
        if isinstance(commands, str):
            commands = commands.encode("ascii")
        self._send(commands + b";")

    def send(self, raw):
        """Sends bytes as they are (no empty command appended)."""
        self._send(raw)

    def _send(self, data):
        if not self._timeout:
            self._socket.sendall(data)
            return
        try:
            sent = self._socket.send(data, socket.MSG_DONTWAIT)
        except BlockingIOError:
            sent = 0
        if sent == len(data):
            return
        # The system's buffer is full: the rest within the time-out, as the
        # whole send would have been.
        self._socket.settimeout(self._timeout)
        try:
            self._socket.sendall(memoryview(data)[sent:])
        finally:
            self._socket.settimeout(None)

    def __iter__(self):
        while True:
            message = self.receive()
            if message is None:
                return
            yield message

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
