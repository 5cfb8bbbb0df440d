// Entry point of the orvane module.
#include "host/messages.h"
#include "src/main.h"

int main(int argc, char** argv) { return host_run_main(run_orvane, argc, argv); }
