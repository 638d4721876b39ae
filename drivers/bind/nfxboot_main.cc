// nfxboot: loads the automatic-start drivers of the NT 4.0 profile and serves them until stopped.
#include <iostream>

#include "drivers/bind/boot.h"

int main() { return nfx::bind::RunBoot(std::cerr); }
