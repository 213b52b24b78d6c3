"""Reads the desktop hardware's sensors once."""

from tarvik import hal

for port in range(6):
    print(f"analog {port}: {hal.AnalogSensor(port).read()}")
