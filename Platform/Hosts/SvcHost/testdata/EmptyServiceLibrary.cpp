// A library that loads but registers no service: the host must refuse it.
extern "C" int SvcHostTestEmptyLibrary() { return 0; }
