// A library importing a function nothing defines: loading it must fail.
extern "C" int jx_fixture_nowhere();

extern "C" __attribute__((visibility("default"))) int CallNowhere() { return jx_fixture_nowhere(); }
