#include "host/messages.h"
int main(int, char**) { return 0; }
