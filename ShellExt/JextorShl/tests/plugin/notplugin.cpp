// A library in the plug-in folder that is no plug-in: it exports no "QueryInterface".
extern "C" __attribute__((visibility("default"))) int NotAPlugin() { return 0; }
