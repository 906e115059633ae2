"""Connects to its game, then sleeps for ever."""
import socket
import sys
import time

s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
while True:
    time.sleep(60)
