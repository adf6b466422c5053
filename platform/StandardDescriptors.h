#pragma once

// Called first in a program's entry, before anything is opened: holds each of
// standard input, output and error that the program was started without open on
// /dev/null, so that the next file or socket opened does not become it and get
// what is written there. True when standard output was closed: nobody reads
// what the program prints.
bool HoldStandardDescriptors();
