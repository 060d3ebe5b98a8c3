// container_admin.h — `morvell container …`: the GOST provider's key containers and their PINs.
#pragma once

#include <string>

namespace morvell {

// RunContainer: `container list`, `container passwd NAME`, `container unlock NAME`. PINs are
// read from the terminal (echo off) when stdin is one, else one per line from stdin: the
// current PIN first when the container has one, then the new one twice. Returns the exit
// status (0 done, 1 failed with the reason on stderr, 2 usage).
int RunContainer(int argc, char** argv);

// PinMarker: " [PIN]" or " [PIN, locked]" for a certificate whose key container (its
// key-provider property) has a PIN, else "" — what `store list` appends to its line.
std::string PinMarker(const void* cert_context);

}  // namespace morvell
