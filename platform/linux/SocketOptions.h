#pragma once

// Sets one option; raises ESocketError with the system's text when it cannot.
void SetSocketOption(int handle, int level, int option, int value);

// A peer machine that vanished without a word is found within about 90 s: the
// connection then reports ETIMEDOUT. A listening socket hands this on to the
// connections it accepts.
void KeepConnectionAlive(int handle);
