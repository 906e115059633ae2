"""velsork.Client: the server's messages over TCP, as typed records."""

import socket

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
    """

    def __init__(self, host="127.0.0.1", port=17676, timeout=None):
        self._socket = socket.create_connection((host, port), timeout=timeout)
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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
        self._socket.sendall(commands + b";")

    def send(self, raw):
        """Sends bytes as they are (no empty command appended)."""
        self._socket.sendall(raw)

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
