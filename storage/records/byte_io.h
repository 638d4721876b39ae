#pragma once
// The stream byte reader and writer live in storage/byte_io.h; this name is kept for branches
// that still include it.
#include "storage/byte_io.h"
