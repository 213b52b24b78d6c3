"""tarvik: the hardware-abstraction layer of a small mobile robot.

Robot programs import ``tarvik.hal`` to drive motors and servos and read
sensors; on the desktop every device talks to a simulated hardware state,
controlled through ``tarvik.sim``.
"""
