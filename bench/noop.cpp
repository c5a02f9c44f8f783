// noop: does nothing with its arguments. bench/run.sh times exec'ing it
// with the names that dispvop gets, the part of a run no tool can avoid.
int main() { return 0; }
