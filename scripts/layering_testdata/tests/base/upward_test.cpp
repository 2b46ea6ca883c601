// A test of a layer uses only that layer and those below.
#include "server/helpers.h"
