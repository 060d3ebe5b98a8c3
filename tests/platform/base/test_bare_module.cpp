// A module without a resource table.
#define EXPORT __attribute__((visibility("default")))
extern "C" EXPORT int BaseTestBare() { return 7; }
