// Does nothing but start with the C++ runtime in it. Linked as dispvop is,
// it needs the address space that any program of the build needs to start,
// against which the memory tests measure the tool.
#include <string>

int main(int argc, char **argv) { return std::string(argc > 0 ? argv[0] : "").empty() ? 1 : 0; }
