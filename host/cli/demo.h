// demo.h — `morvell demo`: the road a CA page walks, in a throw-away profile.
#pragma once

namespace morvell {

// RunDemo: runs every step, printing each call, its result and its message boxes; returns 0
// when every step gave the expected result, 1 otherwise.
int RunDemo(int argc, char** argv);

}  // namespace morvell
