#pragma once

#include <cstdint>

// Sets one option; raises ESocketError with the system's text when it cannot.
void SetSocketOption(int handle, int level, int option, int value);

// A peer machine that vanished without a word is found within about 90 s: the
// connection then reports ETIMEDOUT. A listening socket hands this on to the
// connections it accepts.
void KeepConnectionAlive(int handle);

// The port in network byte order; raises ESocketError naming the value and the
// range when it is no TCP port (0 would let the system pick one).
uint16_t NetworkPort(int32_t port);
