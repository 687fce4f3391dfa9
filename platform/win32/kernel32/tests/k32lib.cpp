// A library image for the module tests, loaded by its path in the machine.
extern "C" int K32TestAnswer() { return 42; }
