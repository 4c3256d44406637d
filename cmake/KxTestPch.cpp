// Owner of the test programs' precompiled GoogleTest header (see kx_test_pch
// in KxTargets.cmake); built only for that header, never run.
int main() { return 0; }
