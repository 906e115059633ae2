"""Never connects: sleeps for ever."""
import time

while True:
    time.sleep(60)
